// output_name.h - the output name of an input given alone
#pragma once
#include <string>

constexpr const char* CONTAINER_EXTENSION = ".kwx";
constexpr const char* PDF_EXTENSION = ".pdf";

// The output name for an input given alone: its last extension after the last '/' or '\'
// replaced by (or, without one, followed by) ext. No name is cut.
std::string derive_output_name(const std::string& input_name, const char* ext);
