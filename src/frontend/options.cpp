// options.cpp - the command line's options and names, as parsed from the arguments
#include "frontend/options.h"

#include <cstring>

namespace {

// Most threads -T takes: far beyond any machine, small enough to stay a plain count.
constexpr unsigned long THREADS_MAX = 4096;

// An option without a value: its letter (0: a long form only) and its long form.
struct Flag {
    char letter;
    const char* alias;
    // The field doubles as the record of a flag already given: take_word reads it to spot a repeat
    // before it sets it, so it has to start false.
    bool CliOptions::*field;
};

const Flag FLAGS[] = {
    {'a', "--all-streams", &CliOptions::recode_all}, {'x', "--archive", &CliOptions::archive},
    {'h', "--help", &CliOptions::help},              {'V', "--version", &CliOptions::version},
    {'c', "--stdout", &CliOptions::to_stdout},       {'m', "--many", &CliOptions::many},
    {'t', "--test", &CliOptions::test},              {'l', "--list", &CliOptions::list},
    {'v', "--verbose", &CliOptions::verbose},        {'q', "--quiet", &CliOptions::quiet},
    {'f', "--force", &CliOptions::force},            {'d', "--decompress", &CliOptions::rebuild_only},
    {'z', "--compress", &CliOptions::compress_only}, {'k', "--keep", &CliOptions::keep},
    {'r', "--recursive", &CliOptions::recursive},    {0, "--rm", &CliOptions::remove_input},
    {0, "--json", &CliOptions::json},
};

// The '=' belongs to the prefix. "--threads 4" therefore matches neither this nor a row of FLAGS,
// and the word is read as the first name.
const char THREADS_LONG[] = "--threads=";
const char OUTPUT_DIR_LONG[] = "--output-dir=";

// Rows with letter 0 are skipped, so a flag with a long form only cannot be reached through a
// short word.
const Flag* flag_by_letter(char letter) {
    for (const Flag& f : FLAGS)
        if (f.letter != 0 && f.letter == letter) return &f;
    return nullptr;
}

// The whole word has to match; a shortened form such as "--verb" finds nothing and ends the
// options as a name.
const Flag* flag_by_alias(const char* word) {
    for (const Flag& f : FLAGS)
        if (std::strcmp(word, f.alias) == 0) return &f;
    return nullptr;
}

bool starts_with(const char* word, const char* prefix) { return std::strncmp(word, prefix, std::strlen(prefix)) == 0; }

// Digits only: an empty word, a sign or a space is refused, and `threads` is written only on
// success. 0 is accepted, and so are leading zeros ("007" gives 7).
bool parse_threads(const char* word, unsigned& threads) {
    if (*word == '\0') return false;
    unsigned long n = 0;
    for (const char* p = word; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + static_cast<unsigned long>(*p - '0');
        // Checked after each digit, so n cannot overflow however long the word is: "4097" goes 4,
        // 40, 409, 4097 and is refused there, and further digits are never read.
        if (n > THREADS_MAX) return false;
    }
    threads = static_cast<unsigned>(n);
    return true;
}

// Returns PARSE_ERROR itself, so a caller can store the message and leave in one statement.
ParseResult refuse(std::string& error, const std::string& text) {
    error = "kwx: " + text + "\n";
    return PARSE_ERROR;
}

ParseResult set_threads(CliOptions& o, const char* value, std::string& error) {
    if (!parse_threads(value, o.threads))
        return refuse(error, "-T needs a number of threads (0 to 4096), not \"" + std::string(value) + "\"");
    // Needed beside the count because 0 is a value the user may give: the count alone could not
    // tell "-T0" from no -T, and a repeat would go unnoticed.
    o.threads_given = true;
    return PARSE_OK;
}

ParseResult set_output_dir(CliOptions& o, const char* value, std::string& error) {
    // An empty output_dir means "not given" to take_word and parse_command_line, so an empty value
    // must not get through as a directory.
    if (*value == '\0') return refuse(error, "-O needs a directory");
    o.output_dir = value;
    return PARSE_OK;
}

// What one word does to the options.
enum WordResult : int {
    WORD_OPTION = 0,      // an option, taken
    WORD_NAME = 1,        // no option, or one already given: the first name
    WORD_TAKES_NEXT = 2,  // an option whose value was the next word, taken
    WORD_ERROR = 3,       // an option with a bad value: `error` says why
};

// Changes `o` only when it returns WORD_OPTION or WORD_TAKES_NEXT. `next` is null after the last
// word and is looked at only when a -T or -O ends its own word; the caller must then skip that
// word.
WordResult take_word(const char* w, const char* next, CliOptions& o, std::string& error) {
    if (starts_with(w, "--")) {
        if (starts_with(w, THREADS_LONG)) {
            if (o.threads_given) return WORD_NAME;
            return set_threads(o, w + std::strlen(THREADS_LONG), error) == PARSE_OK ? WORD_OPTION : WORD_ERROR;
        }
        if (starts_with(w, OUTPUT_DIR_LONG)) {
            if (!o.output_dir.empty()) return WORD_NAME;
            return set_output_dir(o, w + std::strlen(OUTPUT_DIR_LONG), error) == PARSE_OK ? WORD_OPTION : WORD_ERROR;
        }
        const Flag* f = flag_by_alias(w);
        // Unknown and repeated words get the same answer: both end the options and become the
        // first name.
        if (!f || o.*(f->field)) return WORD_NAME;
        o.*(f->field) = true;
        return WORD_OPTION;
    }
    // A lone "-" is a name, the one that stands for standard input or output.
    if (w[0] != '-' || w[1] == '\0') return WORD_NAME;
    // Short flags, alone or combined: all of the word's letters are taken, or none.
    CliOptions taken = o;
    for (const char* p = w + 1; *p; ++p) {
        if (*p == 'T' || *p == 'O') {
            const bool threads = *p == 'T';
            // The repeat is looked for before the value, so in "-T4 -T" the second word is a name
            // and not an error about a missing number.
            if (threads ? taken.threads_given : !taken.output_dir.empty()) return WORD_NAME;
            // What follows the letter is its value, to the end of the word: "-vT4" sets verbose
            // and 4 threads, while "-T4v" has the value "4v" and is an error.
            const bool own_value = p[1] != '\0';
            if (!own_value && !next) {
                refuse(error, threads ? "-T needs a number of threads" : "-O needs a directory");
                return WORD_ERROR;
            }
            const char* value = own_value ? p + 1 : next;
            if ((threads ? set_threads(taken, value, error) : set_output_dir(taken, value, error)) != PARSE_OK)
                return WORD_ERROR;
            o = taken;
            return own_value ? WORD_OPTION : WORD_TAKES_NEXT;
        }
        const Flag* f = flag_by_letter(*p);
        // Looks in the copy, which holds this word's earlier letters too. In "-vv" the second v is
        // a repeat, so the word is a name and `o` keeps verbose as it was.
        if (!f || taken.*(f->field)) return WORD_NAME;
        taken.*(f->field) = true;
    }
    o = taken;
    return WORD_OPTION;
}

}  // namespace

bool is_option_word(const std::string& word) {
    if (word == "--") return false;
    CliOptions fresh;
    std::string error;
    // Fresh options hide what the command line gave before, so a repeat still reads as an option.
    // "0" stands in for the next word because it suits both a thread count and a directory. An
    // option with a bad value, such as "-Tx", counts as an option too.
    return take_word(word.c_str(), "0", fresh, error) != WORD_NAME;
}

ParseResult parse_command_line(int argc, char** argv, CliOptions& o, std::string& error) {
    o = CliOptions();
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        const WordResult r = take_word(argv[i], i + 1 < argc ? argv[i + 1] : nullptr, o, error);
        if (r == WORD_ERROR) return PARSE_ERROR;
        if (r == WORD_NAME) break;
        if (r == WORD_TAKES_NEXT) ++i;
    }
    // After "--", i is already past it, so the names that follow may start with '-'.
    o.names.assign(argv + i, argv + argc);
    // Help and version win over clashing options and a wrong number of names, but not over a bad
    // option value, which has already returned above.
    if (o.help || o.version) return PARSE_OK;
    // A walk converts every file it finds, each to its derived name.
    if (o.recursive && !o.test && !o.list && !o.to_stdout) o.many = true;
    // With one input the second name is the output's, whatever it is; "-" is standard output.
    const bool one_input = !o.many && !o.test && !o.list;
    // When -c was given as well, the "-" stays a second name and is refused further down.
    if (one_input && o.names.size() == 2 && o.names[1] == "-" && !o.to_stdout) {
        o.names.pop_back();
        o.to_stdout = true;
    }

    const bool dir_given = !o.output_dir.empty();
    // The first pair that matches is the one reported. The fields hold what was worked out above,
    // not just what was typed: "-f a.pdf -" has set to_stdout by now and is refused as "-f and
    // -c".
    const struct {
        bool a, b;
        const char* words;
    } clashes[] = {
        {o.rebuild_only, o.compress_only, "-d and -z"}, {o.verbose, o.quiet, "-v and -q"},
        {o.test, o.list, "-t and -l"},                  {o.recursive, o.to_stdout, "-r and -c"},
        {o.to_stdout, o.many, "-c and -m"},             {o.to_stdout, o.test, "-c and -t"},
        {o.to_stdout, o.list, "-c and -l"},             {o.force, o.to_stdout, "-f and -c"},
        {o.force, o.test, "-f and -t"},                 {o.force, o.list, "-f and -l"},
        {o.compress_only, o.test, "-z and -t"},         {o.compress_only, o.list, "-z and -l"},
        {o.remove_input, o.keep, "--rm and -k"},        {o.remove_input, o.to_stdout, "--rm and -c"},
        {o.remove_input, o.test, "--rm and -t"},        {o.remove_input, o.list, "--rm and -l"},
        {dir_given, o.to_stdout, "-O and -c"},          {dir_given, o.test, "-O and -t"},
        {dir_given, o.list, "-O and -l"},
    };
    for (const auto& c : clashes)
        if (c.a && c.b) return refuse(error, std::string(c.words) + " cannot be used together");
    if (o.json && !o.test && !o.list) return refuse(error, "--json goes with -t or -l");

    const size_t n = o.names.size();
    if (o.many || o.test || o.list) {
        if (n == 0) return PARSE_USAGE;
    } else if (n < 1 || n > 2) {
        return PARSE_USAGE;
    }
    if (o.to_stdout && n == 2) return refuse(error, "-c writes to standard output and takes no output name");
    if (dir_given && one_input && n == 2) return refuse(error, "-O names the output's directory and takes no output name");
    size_t stdin_names = 0;
    // Counts inputs only: with one input the second name is the output's. The checks above leave
    // at least one name here, so names[0] exists.
    for (size_t k = 0; k < (one_input ? 1 : n); ++k) stdin_names += o.names[k] == "-";
    if (stdin_names > 1) return refuse(error, "standard input (-) can be read only once");
    // Standard input has no name to derive an output name from. "- out.kwx" and "-c -" pass, and
    // so does "-t -", which writes no output; "-" alone or with -m is refused.
    if (stdin_names == 1 && (o.many || (one_input && n == 1 && !o.to_stdout)))
        return refuse(error, "standard input (-) needs an output name or -c");
    return PARSE_OK;
}
