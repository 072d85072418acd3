// frontend.h - the command line: arguments, direction, output name, messages, exit status
#pragma once
#include <string>

#include "container/driver_result.h"

constexpr const char* PDF_MAGIC = "%PDF";
constexpr const char* CONTAINER_PREFIX = "\x7fKWX";
constexpr const char* CONTAINER_EXTENSION = ".kwx";
constexpr const char* PDF_EXTENSION = ".pdf";

// The whole program: returns the exit status. The messages of the forms without options go
// to standard output; whatever else it has to say goes to standard error.
int kwx_main(int argc, char** argv);

// The output name for an input given alone: its last extension after the last '/' or '\'
// replaced by (or, without one, followed by) ext. No name is cut.
std::string derive_output_name(const std::string& input_name, const char* ext);

// Prints the message for a driver result on standard output; pdf_input chooses the
// direction's wording.
void print_result(DriverResult result, bool pdf_input, const char* input_name, const char* output_name,
                  unsigned error_offset);
