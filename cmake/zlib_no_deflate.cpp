// zlib_no_deflate.cpp - zlib's compression calls, each ending the process: linked in by
// -DKWX_ZLIB_NO_DEFLATE=ON to show that nothing deflates through zlib
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace {
// stderr is unbuffered, so the message is out before abort(), which need not flush open streams.
// Being [[noreturn]] is what lets the functions below, declared to return a value, end without a
// return statement.
[[noreturn]] void refuse(const char* name) {
    std::fprintf(stderr, "zlib's %s was called in a build that forbids zlib's deflate\n", name);
    std::abort();
}
}  // namespace

extern "C" {
// deflateInit and deflateInit2 are macros in zlib.h that call these underscored functions, so
// these are the symbols a program links to. The message gives the name that the calling source
// uses.
int deflateInit_(z_streamp, int, const char*, int) { refuse("deflateInit"); }
int deflateInit2_(z_streamp, int, int, int, int, int, const char*, int) { refuse("deflateInit2"); }
int deflate(z_streamp, int) { refuse("deflate"); }
int deflateEnd(z_streamp) { refuse("deflateEnd"); }
int deflateReset(z_streamp) { refuse("deflateReset"); }
int deflateResetKeep(z_streamp) { refuse("deflateResetKeep"); }
int deflateParams(z_streamp, int, int) { refuse("deflateParams"); }
int deflateTune(z_streamp, int, int, int, int) { refuse("deflateTune"); }
uLong deflateBound(z_streamp, uLong) { refuse("deflateBound"); }
int deflateSetDictionary(z_streamp, const Bytef*, uInt) { refuse("deflateSetDictionary"); }
int deflateGetDictionary(z_streamp, Bytef*, uInt*) { refuse("deflateGetDictionary"); }
int deflateCopy(z_streamp, z_streamp) { refuse("deflateCopy"); }
int deflatePrime(z_streamp, int, int) { refuse("deflatePrime"); }
int deflatePending(z_streamp, unsigned*, int*) { refuse("deflatePending"); }
int deflateSetHeader(z_streamp, gz_headerp) { refuse("deflateSetHeader"); }
// zlib's own compress and compress2 reach deflate themselves; defining them here makes the message
// name the call that the program made.
int compress(Bytef*, uLongf*, const Bytef*, uLong) { refuse("compress"); }
int compress2(Bytef*, uLongf*, const Bytef*, uLong, int) { refuse("compress2"); }
}
