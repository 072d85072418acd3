// conversion.h - one input's conversion, test or listing, with everything it has to say
#pragma once
#include <string>
#include <vector>

#include "container/driver_result.h"
#include "frontend/options.h"
#include "platform/platform.h"
#include "platform/process.h"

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
};

// The exit status of a test (-t) that found no damage but could not check the container
// (one without an integrity trailer); any failure is 1.
constexpr int STATUS_UNCHECKED = 2;

// Converts, tests (-t) or lists (-l) one input. `out` holds the messages of standard output,
// `err` those of standard error (-c sends `out` there as well); status is the exit status
// the input alone would give.
TaskOutcome convert_file(const FileJob& job);

// A report as one line: the input's name, a colon, and the report's lines joined by spaces
// (without their "kwx: ").
std::string as_one_line(const std::string& name, const std::string& text);

// The message printed for a driver's result; pdf_input chooses the direction's wording.
std::string result_message(DriverResult result, bool pdf_input, const std::string& input_name,
                           const std::string& output_name, unsigned error_offset);

// The heading of the -l table, printed once above its rows.
std::string listing_heading();
