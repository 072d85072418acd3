// options.h - the command line's options and names, as parsed from the arguments
#pragma once
#include <string>
#include <vector>

// What the arguments ask for. Options are exact words before the first name; "--" ends them.
struct CliOptions {
    bool recode_all = false;  // -a
    bool archive = false;     // -x
    bool help = false;        // -h, --help
    bool version = false;     // -V, --version
    bool to_stdout = false;   // -c
    bool many = false;        // -m
    bool test = false;        // -t
    bool list = false;        // -l
    bool threads_given = false;
    unsigned threads = 0;     // -T N
    bool verbose = false;     // -v
    bool quiet = false;       // -q
    bool force = false;       // -f
    bool rebuild_only = false;   // -d
    bool compress_only = false;  // -z
    std::vector<std::string> names;
};

enum ParseResult : int {
    PARSE_OK = 0,
    PARSE_USAGE = 1,  // the names do not fit the options: the usage text, status 1
    PARSE_ERROR = 2,  // an option error, explained in `error`
};

// Reads argv[1..argc-1]. Each option counts once: a word that repeats one already given is
// the first name (so "-a -a" names the file "-a"). -T takes the next word, a decimal number.
// On PARSE_ERROR, `error` holds the message (one line, ending in a newline).
ParseResult parse_command_line(int argc, char** argv, CliOptions& options, std::string& error);
