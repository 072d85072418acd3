// internal_error.h - the numbered "Internal error N" conditions that end a conversion
#pragma once

// The numbers are part of the program's messages and never change meaning.
enum InternalCode : int {
    INTERNAL_NONE = 0,
    INTERNAL_DECODE_STATUS = 1,   // zlib answered a decoding with a status it never gives
    INTERNAL_ENCODE_STATUS = 2,   // the same for an encoding
    INTERNAL_SEARCH_RANGE = 3,    // a setting search was given a bad range
    INTERNAL_UNKNOWN_RECORD = 8,  // the interpreter met a command record of no known kind
};

// Thrown where the program meets a condition it cannot go on from (an unexpected
// library status, an unknown command record). The front end catches it, prints
// "Internal error N\n", removes the output and exits with status 1; fuzzers and
// tests observe it as an exception instead of a dead process.
struct InternalError {
    InternalCode code;
};

[[noreturn]] inline void internal_error(InternalCode code) { throw InternalError{code}; }
