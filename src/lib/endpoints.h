// endpoints.h - a call's sources and sinks as the seekable files the drivers read and write
#pragma once
#include <cstdio>

#include "container/byte_stream.h"
#include "kwx.h"

// The input of one call, open for reading at offset 0.
class InputEnd {
public:
    // Opens `source`; what is no seekable file is copied into a temporary file first (a
    // callback or a pipe until its end, a buffer whole). KWX_OK, KWX_ERR_INVALID_ARGUMENT,
    // KWX_ERR_OPEN_INPUT, KWX_ERR_READ, KWX_ERR_TEMP_FILES, KWX_ERR_WRITE_TEMP or
    // KWX_ERR_NO_MEMORY.
    kwx_result open(const kwx_source& source);
    FILE* file() const { return file_; }

private:
    kwx_result spool(FILE* from, const kwx_source* callback);

    FilePtr owned_;
    FILE* file_ = nullptr;
};

// The output of one call: a file the driver writes from its start, delivered to the sink by
// finish() (a temporary file copied out, or the caller's file written in place).
class OutputEnd {
public:
    OutputEnd() = default;
    ~OutputEnd();
    OutputEnd(const OutputEnd&) = delete;
    OutputEnd& operator=(const OutputEnd&) = delete;

    // KWX_OK, KWX_ERR_INVALID_ARGUMENT, KWX_ERR_CREATE_OUTPUT or KWX_ERR_TEMP_FILES.
    kwx_result open(const kwx_sink& sink);
    // The null device: everything written is dropped (kwx_test).
    kwx_result open_null();
    FILE* file() const { return file_; }

    // After the driver succeeded: flushes, tells the output's length and hands the bytes to
    // the sink. KWX_OK, KWX_ERR_WRITE or KWX_ERR_NO_MEMORY.
    kwx_result finish(uint64_t& bytes);
    // After a failure: a buffer sink gets nothing, a path's file is removed.
    void fail();

private:
    kwx_result copy_out();

    kwx_sink sink_{};
    FilePtr owned_;
    FILE* file_ = nullptr;
    bool spooled_ = false;  // file_ is a temporary file that finish() copies to the sink
    bool created_path_ = false;
};
