// conversion.h - one input's conversion, test or listing, with everything it has to say
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kwx.h"
#include "frontend/options.h"
#include "platform/platform.h"
#include "platform/process.h"

// The sums of the containers that -l listed, for its totals row.
struct ListTotals {
    size_t files = 0;
    uint64_t columns[4] = {};
    uint64_t container = 0, pdf = 0, recoded = 0;
    bool recoded_known = true;  // false once an archival container, which does not say, is among them
    void add(const uint64_t row[4], uint64_t container_bytes, uint64_t pdf_bytes, bool recoded_told, uint64_t streams);
};

// One input and how to treat it. Everything it refers to outlives the conversion.
struct FileJob {
    std::string input_name;   // "-": standard input
    std::string output_name;  // empty: derived from the input name
    const CliOptions* cli = nullptr;
    // Several inputs in one run: the report is one line on standard output naming the input.
    bool one_line = false;
    bool show_progress = false;  // a progress line on standard error, which is a terminal
    unsigned threads = 0;        // for the drivers, as DriverOptions::threads
    // With -m: every input of the run, none of which -f may replace; nullptr: this one alone.
    const std::vector<FileIdentity>* run_inputs = nullptr;
    // With -l: where the listed container's sizes are summed (the listing runs in this
    // process); nullptr: nowhere.
    ListTotals* totals = nullptr;
    // With -O: the earlier input of the run whose output takes the same name; empty: none.
    std::string output_taken_by;
};

// The name an input's output gets in the directory of -O: its derived name's last part.
std::string output_in_directory(const std::string& dir, const std::string& derived_name);

// The exit status of an input that was not converted or checked but is not damaged either:
// skipped (a directory without -r), unsupported (an encrypted PDF in the plain format), or a
// container without an integrity trailer that -t or --rm could not check. Any failure is 1.
constexpr int STATUS_WARNING = 2;

// Converts, tests (-t) or lists (-l) one input. `out` holds the messages of standard output,
// `err` those of standard error (-c sends `out` there as well); status is the exit status
// the input alone would give.
TaskOutcome convert_file(const FileJob& job);

// A report as one line: the input's name, a colon, and the report's lines joined by spaces
// (without their "kwx: ").
std::string as_one_line(const std::string& name, const std::string& text);

// The message printed for a driver's result; pdf_input chooses the direction's wording.
std::string result_message(kwx_result result, bool pdf_input, const std::string& input_name,
                           const std::string& output_name, unsigned error_offset);

// The heading of the -l table, printed once above its rows, and the row of its totals.
std::string listing_heading();
std::string listing_totals_row(const ListTotals& totals);
