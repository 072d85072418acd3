// frontend.cpp - the command line: arguments, direction, output name, messages, exit status
#include "frontend/frontend.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "codecs/internal_error.h"
#include "container/byte_stream.h"
#include "frontend/input_kind.h"
#include "platform/platform.h"
#include "rebuilder/rebuilder.h"
#include "splitter/splitter.h"

// The zlib whose deflate output lengths the containers rely on: the one this build was made with.
#define REQUIRED_ZLIB_VERSION ZLIB_VERSION

namespace {

const char USAGE_TEXT[] =
    "KWX - experimental PDF compressor, v1.01\n"
    "Written by the kwx developers; free to use, no warranty.\n"
    "\n"
    "    Usage: kwx input_file [ output_file ]\n"
    " Examples: kwx manual.pdf manual.kwx\n"
    "           kwx rs485.kwx rs485.pdf\n"
    "           kwx ../file.kwx\n"
    "       -a: recode every Flate and LZW stream (smaller, same format)\n"
    "\n";

}  // namespace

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

void print_result(DriverResult result, bool pdf_input, const char* input_name, const char* output_name,
                  unsigned error_offset) {
    switch (result) {
        case RESULT_OK: std::printf("OK\n"); break;
        case RESULT_TEMP_FILES: std::printf("Can't create temporary files\n"); break;
        case RESULT_NO_MEMORY: std::printf("Can't allocate memory for buffers\n"); break;
        case RESULT_CORRUPTED:
            std::printf("File \"%s\" is corrupted.\n", input_name);
            if (pdf_input) std::printf("Error at offset %u\n", error_offset);
            break;
        case RESULT_ENCRYPTED:
            if (pdf_input) std::printf("File \"%s\" is encrypted.\nCan't handle encrypted PDFs\n", input_name);
            break;
        case RESULT_READ_ERROR: std::printf("Can't read input file \"%s\"\n", input_name); break;
        case RESULT_WRITE_OUTPUT: std::printf("Can't write output file \"%s\"\n", output_name); break;
        case RESULT_WRITE_TEMP: std::printf("Can't write temporary files\n"); break;
        case RESULT_TOO_LARGE: std::printf("File \"%s\" is too large.\n", input_name); break;
        case RESULT_NO_SPACE: std::printf("Not enough free space for output file \"%s\"\n", output_name); break;
        case RESULT_OTHER_ZLIB: std::printf("File \"%s\" was made with another zlib release.\n", input_name); break;
    }
}

int kwx_main(int argc, char** argv) {
    if (std::strcmp(zlibVersion(), REQUIRED_ZLIB_VERSION) != 0) {
        std::printf("Bad version of ZLIB library.\n");
        std::printf("To build an executable you need version %s\n", REQUIRED_ZLIB_VERSION);
        return 1;
    }
    // Only an exact first "-a" is the option; a file of that name is reached as "./-a".
    DriverOptions options;
    if (argc >= 2 && std::strcmp(argv[1], "-a") == 0) {
        options.recode_all = true;
        --argc;
        ++argv;
    }
    if (argc < 2 || argc > 3) {
        std::fputs(USAGE_TEXT, stdout);
        return 1;
    }
    const char* input_name = argv[1];
    FilePtr input(std::fopen(input_name, "rb"));
    if (!input) {
        std::printf("Can't open input file \"%s\"\n", input_name);
        return 1;
    }
    std::setvbuf(input.get(), nullptr, _IOFBF, FILE_BUFFER_SIZE);

    uint8_t head[INPUT_HEAD_SIZE];
    const size_t got = std::fread(head, 1, sizeof head, input.get());
    if ((got < sizeof head && std::ferror(input.get())) || platform_seek(input.get(), 0) != 0) {
        std::printf("Can't read input file \"%s\"\n", input_name);
        return 1;
    }
    const InputKind kind = classify_input(head, got);
    if (kind == INPUT_UNKNOWN) {
        input.reset();
        std::printf("File \"%s\" is neither PDF nor KWX.\n", input_name);
        return 1;
    }
    const bool pdf_input = kind == INPUT_PDF;

    const std::string output_name = argc == 3 ? std::string(argv[2])
                                              : derive_output_name(input_name, pdf_input ? CONTAINER_EXTENSION
                                                                                         : PDF_EXTENSION);
    OutputFile output;
    switch (output.create(output_name.c_str())) {
        case CREATE_OK: break;
        case CREATE_EXISTS:
            input.reset();
            std::printf("File \"%s\" already exists.\n", output_name.c_str());
            return 1;
        case CREATE_FAILED:
            input.reset();
            std::printf("Can't create output file \"%s\"\n", output_name.c_str());
            return 1;
    }
    std::setvbuf(output.file(), nullptr, _IOFBF, FILE_BUFFER_SIZE);

    DriverResult result;
    uint32_t error_offset = 0;
    int internal = 0;
    try {
        result = pdf_input ? split_pdf(input.get(), output.file(), error_offset, options)
                           : rebuild_pdf(input.get(), output.file());
    } catch (const InternalError& e) {
        internal = e.code;
        result = RESULT_CORRUPTED;
    } catch (const std::bad_alloc&) {
        result = RESULT_NO_MEMORY;
    }
    output.keep_attributes_of(input.get());
    input.reset();
    // The output gets its name only complete and on the disk; "OK" comes after that.
    PublishResult published = PUBLISH_FAILED;
    if (internal == 0 && result == RESULT_OK) {
        published = output.publish();
        if (published == PUBLISH_FAILED) result = RESULT_WRITE_OUTPUT;
    } else {
        output.discard();
    }

    if (internal != 0) {
        std::printf("Internal error %d\n", internal);
    } else if (published == PUBLISH_EXISTS) {
        std::printf("File \"%s\" already exists.\n", output_name.c_str());
    } else {
        print_result(result, pdf_input, input_name, output_name.c_str(), error_offset);
    }
    return published == PUBLISH_OK ? 0 : 1;
}
