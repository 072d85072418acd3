// replace_guard.h - what -f may replace: never an input, nor a file of the other kind under a name of its own
#pragma once
#include <string>
#include <vector>

#include "lib/input_kind.h"
#include "platform/platform.h"

enum ReplaceVerdict : int {
    REPLACE_ALLOWED = 0,
    REPLACE_AN_INPUT = 1,    // the file in the output's place is an input of the run
    REPLACE_OTHER_KIND = 2,  // it holds what the input holds (a PDF where a container would go,
                             // or the reverse), and its name is not the one derived from the input
};

// Whether -f may replace what is at `output_name` with the output of an input of kind
// `input_kind` (INPUT_PDF or INPUT_CONTAINER) named `input_name`; `inputs` holds the run's
// inputs, this one's included. Nothing there, or a file of neither kind, may be replaced.
ReplaceVerdict check_replace(const std::string& output_name, const std::string& input_name, InputKind input_kind,
                             const std::vector<FileIdentity>& inputs);
