// internal_error.h - the numbered "Internal error N" conditions that end a conversion
#pragma once

// Thrown where the program meets a condition it cannot go on from (an unexpected
// library status, an unknown command record). The front end catches it, prints
// "Internal error N\n", removes the output and exits with status 1; fuzzers and
// tests observe it as an exception instead of a dead process.
struct InternalError {
    int code;
};

[[noreturn]] inline void internal_error(int code) { throw InternalError{code}; }
