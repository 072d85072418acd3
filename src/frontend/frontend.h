// frontend.h - the command line: arguments, direction, output name, messages, exit status
#pragma once
#include <string>

#include "container/driver_result.h"
#include "frontend/output_name.h"

// The whole program: returns the exit status. The messages of the forms without options go
// to standard output; whatever else it has to say goes to standard error.
int kwx_main(int argc, char** argv);

// Prints the message for a driver result on standard output; pdf_input chooses the
// direction's wording.
void print_result(DriverResult result, bool pdf_input, const char* input_name, const char* output_name,
                  unsigned error_offset);
