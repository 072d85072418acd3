// jpeg_model.h - the adaptive model that codes a JPEG's quantised DCT coefficients
#pragma once
#include "codecs/jpeg_format.h"
#include "codecs/range_coder.h"

// The model's adaptive state (about 250 KB), reused from one file to the next.
struct JpegModelState;
struct JpegModelDeleter {
    void operator()(JpegModelState* state) const;
};
using JpegModelPtr = std::unique_ptr<JpegModelState, JpegModelDeleter>;
// A new state; null when its memory cannot be had.
JpegModelPtr jpeg_model_new();

// Codes every coefficient of img, component by component and block by block in raster order:
// per block the count of non-zero AC coefficients (in the context of the neighbours' counts),
// then each AC coefficient's zero flag, magnitude and sign in the context of its zigzag
// position, the non-zeros still to come, the same coefficient in the blocks above and to the
// left (for the first row and column of frequencies, the value that would make the pixels meet
// across the block edge, dequantised with the component's table) and the component; last DC, as
// its difference from the value that makes the pixels meet those neighbours'.
// Integer only: the same bits on every platform. The state is reset first; false when its row
// buffers cannot be had.
bool jpeg_model_encode(const JpegImage& img, RangeEncoder& enc, JpegModelState& state);

// Reads what jpeg_model_encode wrote into img.coef, which jpeg_layout allocated. False for a
// coefficient out of range (the stream is damaged) or when the row buffers cannot be had; the
// caller checks the decoder's overrun as well.
bool jpeg_model_decode(JpegImage& img, RangeDecoder& dec, JpegModelState& state);
