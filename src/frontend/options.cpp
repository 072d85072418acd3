// options.cpp - the command line's options and names, as parsed from the arguments
#include "frontend/options.h"

#include <cstring>

namespace {

// Most threads -T takes: far beyond any machine, small enough to stay a plain count.
constexpr unsigned long THREADS_MAX = 4096;

// Ties an option word and its optional long form to the CliOptions member it sets. A null field
// means the word is accepted but changes no option.
struct Flag {
    const char* word;
    const char* alias;
    bool CliOptions::*field;
};

// Words are compared whole, so "-af" is not -a and -f together but the first name. -T is absent
// because it takes a value.
const Flag FLAGS[] = {
    {"-a", nullptr, &CliOptions::recode_all},   {"-h", "--help", &CliOptions::help},
    {"-V", "--version", &CliOptions::version},  {"-c", nullptr, &CliOptions::to_stdout},
    {"-m", nullptr, &CliOptions::many},         {"-t", nullptr, &CliOptions::test},
    {"-l", nullptr, &CliOptions::list},         {"-v", nullptr, &CliOptions::verbose},
    {"-q", nullptr, &CliOptions::quiet},        {"-f", nullptr, &CliOptions::force},
    {"-d", nullptr, &CliOptions::rebuild_only}, {"-z", nullptr, &CliOptions::compress_only},
    {"-k", nullptr, nullptr},                   {"-x", nullptr, &CliOptions::archive},
};

// Accepts decimal digits alone, so an empty word, a sign or a space is refused; threads is written
// only on success.
bool parse_threads(const char* word, unsigned& threads) {
    if (*word == '\0') return false;
    unsigned long n = 0;
    for (const char* p = word; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + static_cast<unsigned long>(*p - '0');
        // Tested after each digit, so a long word cannot overflow n: it never exceeds 4096 * 10 +
        // 9 = 40969 before this line. "4097" passes at 409 and is refused at its last digit.
        if (n > THREADS_MAX) return false;
    }
    threads = static_cast<unsigned>(n);
    return true;
}

ParseResult refuse(std::string& error, const std::string& text) {
    error = "kwx: " + text + "\n";
    return PARSE_ERROR;
}

}  // namespace

// Consumes option words until one is unknown or repeated, takes everything after that as names,
// then checks that options and names fit together.
ParseResult parse_command_line(int argc, char** argv, CliOptions& o, std::string& error) {
    // The members double as the record of which options were given, so values left from earlier
    // would make a first -a look repeated.
    o = CliOptions();
    bool keep_given = false;
    int i = 1;
    for (; i < argc; ++i) {
        const char* w = argv[i];
        if (std::strcmp(w, "--") == 0) {
            ++i;
            break;
        }
        // A second -T skips this branch, is not found in FLAGS and so becomes the first name.
        if (std::strcmp(w, "-T") == 0 && !o.threads_given) {
            if (i + 1 == argc) return refuse(error, "-T needs a number of threads");
            if (!parse_threads(argv[i + 1], o.threads))
                return refuse(error, "-T needs a number of threads (0 to 4096), not \"" + std::string(argv[i + 1]) + "\"");
            o.threads_given = true;
            ++i;
            continue;
        }
        const Flag* found = nullptr;
        for (const Flag& f : FLAGS)
            if (std::strcmp(w, f.word) == 0 || (f.alias && std::strcmp(w, f.alias) == 0)) found = &f;
        // An unknown word is no error here: a mistyped option is treated as a file name.
        if (!found) break;
        // -k has no member to record it, so a local flag lets a repeated -k end the options like
        // the others.
        bool& given = found->field ? o.*(found->field) : keep_given;
        if (given) break;
        given = true;
    }
    o.names.assign(argv + i, argv + argc);
    // Returns before the checks below, so "kwx -h" works without names and beside clashing
    // options.
    if (o.help || o.version) return PARSE_OK;

    const struct {
        bool a, b;
        const char* words;
    } clashes[] = {
        {o.rebuild_only, o.compress_only, "-d and -z"}, {o.verbose, o.quiet, "-v and -q"},
        {o.test, o.list, "-t and -l"},                  {o.to_stdout, o.many, "-c and -m"},
        {o.to_stdout, o.test, "-c and -t"},             {o.to_stdout, o.list, "-c and -l"},
        {o.force, o.to_stdout, "-f and -c"},            {o.force, o.test, "-f and -t"},
        {o.force, o.list, "-f and -l"},                 {o.compress_only, o.test, "-z and -t"},
        {o.compress_only, o.list, "-z and -l"},
    };
    // The first clashing pair in table order is the one reported.
    for (const auto& c : clashes)
        if (c.a && c.b) return refuse(error, std::string(c.words) + " cannot be used together");

    const size_t n = o.names.size();
    if (o.many || o.test || o.list) {
        if (n == 0) return PARSE_USAGE;
    } else if (n < 1 || n > 2) {
        return PARSE_USAGE;
    }
    if (o.to_stdout && n == 2) return refuse(error, "-c writes to standard output and takes no output name");
    // With one input the second name is the output's, whatever it is.
    const bool one_input = !o.many && !o.test && !o.list;
    size_t stdin_names = 0;
    for (size_t k = 0; k < (one_input ? 1 : n); ++k) stdin_names += o.names[k] == "-";
    if (stdin_names > 1) return refuse(error, "standard input (-) can be read only once");
    // -t and -l write no output and may read standard input; a conversion has no input name to
    // derive an output name from.
    if (stdin_names == 1 && (o.many || (one_input && n == 1 && !o.to_stdout)))
        return refuse(error, "standard input (-) needs an output name or -c");
    return PARSE_OK;
}
