// output_name.cpp - the output name of an input given alone
#include "frontend/output_name.h"

std::string derive_output_name(const std::string& input_name, const char* ext) {
    std::string name = input_name;
    for (size_t i = name.size(); i > 0;) {
        --i;
        if (name[i] == '/' || name[i] == '\\') break;
        if (name[i] == '.') {
            name.resize(i);
            break;
        }
    }
    return name + ext;
}
