// options.h - the command line's options and names, as parsed from the arguments
#pragma once
#include <string>
#include <vector>

// What the arguments ask for. Options are exact words before the first name; "--" ends them.
struct CliOptions {
    bool recode_all = false;  // -a, --all-streams
    bool archive = false;     // -x, --archive
    bool help = false;        // -h, --help
    bool version = false;     // -V, --version
    bool to_stdout = false;   // -c, --stdout, or "-" as the output name
    bool many = false;        // -m
    bool test = false;        // -t, --test
    bool list = false;        // -l, --list
    bool threads_given = false;
    unsigned threads = 0;     // -T N, -TN, --threads=N
    bool verbose = false;     // -v, --verbose
    bool quiet = false;       // -q, --quiet
    bool force = false;       // -f, --force
    bool rebuild_only = false;   // -d, --decompress
    bool compress_only = false;  // -z, --compress
    bool keep = false;           // -k, --keep
    bool recursive = false;      // -r, --recursive
    bool remove_input = false;   // --rm
    bool json = false;           // --json
    std::string output_dir;      // -O DIR, --output-dir=DIR; empty: beside the input
    std::vector<std::string> names;
};

enum ParseResult : int {
    PARSE_OK = 0,
    PARSE_USAGE = 1,  // the names do not fit the options: the usage text, status 1
    PARSE_ERROR = 2,  // an option error, explained in `error`
};

// Reads argv[1..argc-1]. Each option counts once: a word that repeats one already given is
// the first name (so "-a -a" names the file "-a"). Short flags combine in one word ("-vf");
// -T takes the rest of its word or the next word, a decimal number, and -O the next word.
// A word of short flags that holds an unknown or repeated letter is the first name. With one
// input, an output name "-" means standard output. On PARSE_ERROR, `error` holds the message
// (one line, ending in a newline).
ParseResult parse_command_line(int argc, char** argv, CliOptions& options, std::string& error);

// Whether `word` reads as an option (a single one or combined short flags), repeated or not:
// a name that does is a misplaced option, one that does not and starts with '-' is unknown.
bool is_option_word(const std::string& word);
