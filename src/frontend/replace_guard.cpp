// replace_guard.cpp - what -f may replace: never an input, nor a file of the other kind under a name of its own
#include "frontend/replace_guard.h"

#include <cstdint>
#include <cstdio>

#include "container/byte_stream.h"
#include "frontend/output_name.h"

namespace {

InputKind kind_of_file(const std::string& name) {
    FilePtr f(std::fopen(name.c_str(), "rb"));
    if (!f) return INPUT_UNKNOWN;
    uint8_t head[INPUT_HEAD_SIZE];
    const size_t got = std::fread(head, 1, sizeof head, f.get());
    return classify_input(head, got);
}

}  // namespace

ReplaceVerdict check_replace(const std::string& output_name, const std::string& input_name, InputKind input_kind,
                             const std::vector<FileIdentity>& inputs) {
    const FileIdentity there = platform_identify_name(output_name);
    if (!there.known) return REPLACE_ALLOWED;
    for (const FileIdentity& input : inputs)
        if (platform_same_file(there, input)) return REPLACE_AN_INPUT;
    // The output's kind is the other one: a file of the input's kind would be lost to it.
    if (kind_of_file(output_name) != input_kind) return REPLACE_ALLOWED;
    // Standard input has no output name of its own.
    if (input_name == "-") return REPLACE_OTHER_KIND;
    const char* ext = input_kind == INPUT_PDF ? CONTAINER_EXTENSION : PDF_EXTENSION;
    const FileIdentity derived = platform_identify_name(derive_output_name(input_name, ext));
    return platform_same_file(there, derived) ? REPLACE_ALLOWED : REPLACE_OTHER_KIND;
}
