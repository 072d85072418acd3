/* kwx.h - the kwx library: PDFs into containers and back, on memory, files and callbacks */
#ifndef KWX_H
#define KWX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/*
 * One call converts one input. Calls share nothing: independent calls may run on as many
 * threads at once as the caller likes. The library installs no signal handler, never exits
 * or prints, and makes its temporary files in the system's temporary directory (TMPDIR) or
 * in the one the options name, never in the current directory unless told so. No C++
 * exception leaves it: every failure is a kwx_result.
 *
 * Growing structs: kwx_options and kwx_info start with their own size, which the caller sets
 * (kwx_options_init and kwx_info_init do). A library newer than the caller's header reads
 * and writes only the members that size covers; an older one leaves the members it does not
 * know alone.
 */

#if defined(__GNUC__) && !defined(_WIN32)
#define KWX_API __attribute__((visibility("default")))
#else
#define KWX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header; kwx_version() gives the library's. */
#define KWX_VERSION_MAJOR 1
#define KWX_VERSION_MINOR 2
#define KWX_VERSION_PATCH 0

/*
 * What a call reports. The numbers are fixed: new codes only ever get new numbers.
 * kwx_strerror() gives each one's text, the sentence the kwx program prints without the
 * names it adds.
 */
typedef enum kwx_result {
    KWX_OK = 0,
    KWX_ERR_TEMP_FILES = 1,  /* no temporary file could be made */
    KWX_ERR_NO_MEMORY = 2,   /* memory for the buffers could not be had */
    KWX_ERR_CORRUPTED = 3,   /* a damaged PDF (plain format) or a damaged container */
    KWX_ERR_ENCRYPTED = 4,   /* an encrypted PDF, which only the archival format takes */
    KWX_ERR_READ = 5,        /* the input could not be read */
    KWX_ERR_WRITE = 6,       /* the output could not be written */
    KWX_ERR_WRITE_TEMP = 7,  /* a temporary file could not be written or read back */
    KWX_ERR_TOO_LARGE = 8,   /* the container would reach 2^31 bytes */
    KWX_ERR_NEW_VERSION = 9, /* made by another version of kwx: an archival container, or a stream's
                                corrections in one, of a format this kwx does not read
                                (kwx_info.archive_version) */
    KWX_ERR_NO_SPACE = 10,   /* the output would not fit the free space of its disk */
    KWX_ERR_OTHER_ZLIB = 11, /* an intact plain container that rebuilt to another PDF */
    KWX_ERR_NOT_PDF_OR_KWX = 12, /* the input is neither a PDF nor a container */
    KWX_ERR_WRONG_KIND = 13,     /* a container given to compress, or a PDF to rebuild, test or read the figures of */
    KWX_ERR_UNCHECKED = 14,      /* kwx_test: it rebuilt, but it has no integrity trailer to check by */
    KWX_ERR_INTERNAL = 15,       /* a fault of kwx itself (kwx_info.internal_code says which) */
    KWX_ERR_INVALID_ARGUMENT = 16, /* a null pointer, an unknown mode or a source or sink of no kind */
    KWX_ERR_CANCELLED = 17,        /* the options' cancel flag was set */
    KWX_ERR_OPEN_INPUT = 18,       /* the input path could not be opened */
    KWX_ERR_CREATE_OUTPUT = 19     /* the output path could not be created */
} kwx_result;

/* The text of a result: a static string, never NULL ("unknown result" for other numbers). */
KWX_API const char* kwx_strerror(kwx_result result);
/* The result's name as a word ("ok", "corrupted", "no_memory", ...), as the program's --json gives it. */
KWX_API const char* kwx_result_name(kwx_result result);

/* This library's version, "MAJOR.MINOR.PATCH". */
KWX_API const char* kwx_version(void);

typedef enum kwx_dependency { KWX_DEP_ZLIB = 0, KWX_DEP_BZIP2 = 1, KWX_DEP_LZMA = 2 } kwx_dependency;
/* The release of a library that kwx is linked with, as that library tells it; NULL for an unknown one. */
KWX_API const char* kwx_dependency_version(kwx_dependency which);

/* What the first bytes of an input are. */
typedef enum kwx_format {
    KWX_FORMAT_UNKNOWN = 0,
    KWX_FORMAT_PDF = 1,
    KWX_FORMAT_PLAIN = 2,  /* the plain container (also written by KWX_MODE_ALL_STREAMS) */
    KWX_FORMAT_ARCHIVE = 3 /* the archival container, which rebuilds the PDF byte for byte */
} kwx_format;

/* Bytes of an input that kwx_identify looks at at most: a PDF header may lie that far in. */
#define KWX_HEAD_SIZE 1024
/* Tells the format from the input's first `size` bytes (all of them, or at least KWX_HEAD_SIZE). */
KWX_API kwx_format kwx_identify(const void* head, size_t size);

/* Which container kwx_compress writes. */
typedef enum kwx_mode {
    KWX_MODE_PLAIN = 0,       /* kwx file.pdf */
    KWX_MODE_ALL_STREAMS = 1, /* kwx -a: every Flate and LZW stream that fits recoded */
    KWX_MODE_ARCHIVE = 2      /* kwx -x: the archival container */
} kwx_mode;

/* Told, on the calling thread or a worker of the call, how many of `total` bytes are done:
 * input bytes read when compressing, PDF bytes written when rebuilding. */
typedef void (*kwx_progress_fn)(void* user, uint64_t done, uint64_t total);

typedef struct kwx_options {
    size_t size;             /* sizeof(kwx_options) */
    kwx_mode mode;           /* kwx_compress only; KWX_MODE_PLAIN by default */
    unsigned threads;        /* at most this many threads; 0 (the default): one per core. The bytes never depend on it */
    /* Where temporary files go: NULL (the default) the system's temporary directory; a
     * directory; "" the kwx program's rule (the current directory, else the output's, else
     * the system's). */
    const char* temp_dir;
    kwx_progress_fn progress; /* NULL: nobody is told */
    void* progress_user;
    /* When the int it points to becomes nonzero, the call returns KWX_ERR_CANCELLED at its
     * next check: before it starts, after reading a streamed input and before delivering the
     * output (a conversion underway runs to its end). NULL: never. */
    const volatile int* cancel;
} kwx_options;

/* Sets the defaults and the size. */
KWX_API void kwx_options_init(kwx_options* options);

/* One section of a container. In an archival container of a small PDF the sections share one
 * CM stream: each shows coder "cm" and 0 stored bytes, and the stream's bytes are the text column. */
typedef struct kwx_section {
    const char* kind;  /* "text", "records", "fonts", ... (static strings) */
    const char* coder; /* "bzip2", "lzma2", "cm", "stored" */
    uint64_t stored_bytes, decoded_bytes;
} kwx_section;

#define KWX_MAX_SECTIONS 16
/* In kwx_info.archive_version: the version met is a stream's corrections', not the archive's. */
#define KWX_CORRECTIONS_VERSION 0x100u

/* What a call found out. Every call fills what applies; the rest is 0. */
typedef struct kwx_info {
    size_t size;                  /* sizeof(kwx_info) */
    kwx_format format;            /* the input's format */
    uint64_t input_bytes;         /* the input's length */
    uint64_t output_bytes;        /* the output's length (kwx_test: the PDF's length rebuilt) */
    /* kwx_read_info, and each call given a container: */
    uint64_t container_bytes, pdf_bytes;
    uint64_t columns[4];          /* the program's -l columns: text, raw, decoded, commands */
    int recoded_known;            /* 0 for an archival container, which tells it only once unpacked */
    uint64_t recoded_streams;
    int trailer;                  /* plain: the container has an integrity trailer */
    unsigned section_count;
    kwx_section sections[KWX_MAX_SECTIONS];
    /* kwx_rebuild: 1 when it rebuilt a container that had no trailer to check the PDF by. */
    int unchecked;
    uint32_t error_offset;        /* KWX_ERR_CORRUPTED from kwx_compress: the input offset */
    uint32_t archive_version;     /* KWX_ERR_NEW_VERSION: the container's version, or
                                     KWX_CORRECTIONS_VERSION | N for a stream's corrections of format N */
    int internal_code;            /* KWX_ERR_INTERNAL: which fault */
} kwx_info;

/* Sets every member to 0 and the size. */
KWX_API void kwx_info_init(kwx_info* info);

/*
 * Sources and sinks: where a call reads and writes. Build them with the functions below;
 * the members are the library's. A source is read once from its start (a FILE* or fd that
 * cannot seek is read to its end from where it stands); what is not a seekable file is
 * first copied to a temporary file, since compression reads its input twice.
 */
typedef size_t (*kwx_read_fn)(void* user, void* buffer, size_t size);
typedef int (*kwx_write_fn)(void* user, const void* data, size_t size);

typedef struct kwx_source {
    int kind;
    const void* data;
    size_t size;
    FILE* file;
    int fd;
    kwx_read_fn read;
    void* user;
    const char* path;
} kwx_source;

typedef struct kwx_sink {
    int kind;
    void** data;
    size_t* size;
    FILE* file;
    int fd;
    kwx_write_fn write;
    void* user;
    const char* path;
} kwx_sink;

/* `size` bytes at `data`, the caller's, read while the call lasts. */
KWX_API kwx_source kwx_source_buffer(const void* data, size_t size);
/* An open file, read from offset 0 when it can seek; the caller closes it. */
KWX_API kwx_source kwx_source_file(FILE* file);
/* An open descriptor, as kwx_source_file; the caller closes it. */
KWX_API kwx_source kwx_source_fd(int fd);
/* read(user, buffer, size) puts up to `size` bytes in `buffer` and returns how many; 0 at
 * the end, (size_t)-1 on an error (KWX_ERR_READ). */
KWX_API kwx_source kwx_source_callback(kwx_read_fn read, void* user);
/* A file by name. */
KWX_API kwx_source kwx_source_path(const char* path);

/* On KWX_OK, *data points to *size bytes from malloc, the caller's to free with kwx_free;
 * on anything else, *data is NULL and *size 0. */
KWX_API kwx_sink kwx_sink_buffer(void** data, size_t* size);
/* An open file, empty. One opened for update ("w+b") that can seek is written in place;
 * anything else gets the output whole once the conversion succeeded. The caller closes it. */
KWX_API kwx_sink kwx_sink_file(FILE* file);
/* An open descriptor: the output is written to it whole once the conversion succeeded. */
KWX_API kwx_sink kwx_sink_fd(int fd);
/* write(user, data, size) takes all `size` bytes and returns 0, else nonzero (KWX_ERR_WRITE).
 * Called only once the conversion succeeded, in pieces, in order. */
KWX_API kwx_sink kwx_sink_callback(kwx_write_fn write, void* user);
/* A file by name, created or replaced; removed again when the call fails. */
KWX_API kwx_sink kwx_sink_path(const char* path);

/* Frees what a buffer sink returned; NULL is fine. */
KWX_API void kwx_free(void* data);

/*
 * The calls. `options` and `info` may be NULL (defaults; nothing told). On any result but
 * KWX_OK, a buffer, fd or callback sink has received nothing.
 */

/* A PDF into a container of options->mode. A container as input: KWX_ERR_WRONG_KIND. */
KWX_API kwx_result kwx_compress(kwx_source input, kwx_sink output, const kwx_options* options, kwx_info* info);
/* A container of either format back into its PDF. A PDF as input: KWX_ERR_WRONG_KIND. */
KWX_API kwx_result kwx_rebuild(kwx_source input, kwx_sink output, const kwx_options* options, kwx_info* info);
/* Rebuilds a container into nothing and checks it, as kwx -t: KWX_OK when it checked out,
 * KWX_ERR_UNCHECKED when it has no trailer to check by, or the failure. */
KWX_API kwx_result kwx_test(kwx_source input, const kwx_options* options, kwx_info* info);
/* A container's figures (kwx -l) from its header, without unpacking it. */
KWX_API kwx_result kwx_read_info(kwx_source input, kwx_info* info);

#ifdef __cplusplus
}
#endif

#endif
