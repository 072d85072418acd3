/* kwxmodule.c - the Python module kwx: the C API of kwx.h on bytes and paths */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string.h>

#include "kwx.h"

/* Wraps the C calls of kwx.h as Python functions, in one family that works on bytes-like objects
   and one that works on paths. A thin py_ function names the call, on_bytes or on_paths parses its
   arguments, read_options fills the kwx_options, and run_call does the work with the GIL released.
   A failing result becomes a kwx.Error through raise_result, and a good one becomes bytes or the
   dict of info_dict. The exception class below is the state shared between calls: PyInit_kwx must
   create it before a call can fail. */
static PyObject* KwxError;

/* Raises kwx.Error(text) with .code and .name set. */
static PyObject* raise_result(kwx_result r) {
    /* PyObject_Call wants its arguments as a tuple, hence the parentheses in the format. */
    PyObject* args = Py_BuildValue("(s)", kwx_strerror(r));
    if (!args) return NULL;
    PyObject* e = PyObject_Call(KwxError, args, NULL);
    Py_DECREF(args);
    if (!e) return NULL;
    PyObject* code = PyLong_FromLong((long)r);
    PyObject* name = PyUnicode_FromString(kwx_result_name(r));
    /* The instance is raised only once it carries both attributes. If a step failed, that step's
       own Python exception is already set and is what the caller sees, so NULL is right on every
       path. */
    if (code && name && PyObject_SetAttrString(e, "code", code) == 0 && PyObject_SetAttrString(e, "name", name) == 0)
        PyErr_SetObject(KwxError, e);
    /* PyErr_SetObject and the attribute calls take their own references, so the ones made here are
       dropped whether or not the raise happened. */
    Py_XDECREF(code);
    Py_XDECREF(name);
    Py_DECREF(e);
    return NULL;
}

/* Gives static strings, so a result outlives the info or buffer it was read from. NULL stands for
   an unknown format, and both callers turn it into None. */
static const char* format_name(kwx_format f) {
    switch (f) {
        case KWX_FORMAT_PDF: return "pdf";
        case KWX_FORMAT_PLAIN: return "plain";
        case KWX_FORMAT_ARCHIVE: return "archive";
        case KWX_FORMAT_UNKNOWN: break;
    }
    return NULL;
}

/* What a call found, as a dict. */
static PyObject* info_dict(const kwx_info* info) {
    const char* format = format_name(info->format);
    PyObject* sections = PyList_New(0);
    if (!sections) return NULL;
    for (unsigned i = 0; i < info->section_count; ++i) {
        const kwx_section* s = &info->sections[i];
        /* The casts matter: K reads an unsigned long long from the variable arguments, where no
           conversion is made for a uint64_t of another type. */
        PyObject* d = Py_BuildValue("{s:s,s:s,s:K,s:K}", "kind", s->kind, "coder", s->coder, "stored_bytes",
                                    (unsigned long long)s->stored_bytes, "decoded_bytes",
                                    (unsigned long long)s->decoded_bytes);
        /* d is NULL when building it failed and owned when only the append failed; Py_XDECREF
           covers both. */
        if (!d || PyList_Append(sections, d) != 0) {
            Py_XDECREF(d);
            Py_DECREF(sections);
            return NULL;
        }
        /* PyList_Append took a reference of its own, so this one would leak if kept. */
        Py_DECREF(d);
    }
    /* None, not 0, when the count is not known, as for an archival container that was not
       unpacked. Either way recoded is a new reference, which the N below needs. */
    PyObject* recoded = info->recoded_known ? PyLong_FromUnsignedLongLong(info->recoded_streams) : Py_NewRef(Py_None);
    if (!recoded) {
        Py_DECREF(sections);
        return NULL;
    }
    /* N hands recoded and sections over to Py_BuildValue, even when it fails, so neither may be
       released afterwards. O takes a new reference to the shared True or False, and z turns a NULL
       format into None. */
    return Py_BuildValue("{s:z,s:K,s:K,s:K,s:K,s:N,s:O,s:O,s:N}", "format", format, "input_bytes",
                         (unsigned long long)info->input_bytes, "output_bytes", (unsigned long long)info->output_bytes,
                         "container_bytes", (unsigned long long)info->container_bytes, "pdf_bytes",
                         (unsigned long long)info->pdf_bytes, "recoded_streams", recoded, "trailer",
                         info->trailer ? Py_True : Py_False, "unchecked", info->unchecked ? Py_True : Py_False,
                         "sections", sections);
}

/* The keyword options every conversion takes into `o`; temp_dir is held by *temp_bytes. */
static int read_options(PyObject* mode, unsigned threads, PyObject* temp_dir, kwx_options* o, PyObject** temp_bytes) {
    /* Sets the defaults first, so that a mode or temp_dir not given keeps them. Returns 1, or 0
       with a Python exception set; *temp_bytes is NULL on each failure, so the caller has nothing
       of it to release then. */
    kwx_options_init(o);
    o->threads = threads;
    *temp_bytes = NULL;
    if (mode) {
        /* The text belongs to the mode object, so it is not freed here. */
        const char* m = PyUnicode_AsUTF8(mode);
        if (!m) return 0;
        if (strcmp(m, "plain") == 0) o->mode = KWX_MODE_PLAIN;
        else if (strcmp(m, "all") == 0) o->mode = KWX_MODE_ALL_STREAMS;
        else if (strcmp(m, "archive") == 0) o->mode = KWX_MODE_ARCHIVE;
        else {
            PyErr_Format(PyExc_ValueError, "mode is \"plain\", \"all\" or \"archive\", not \"%s\"", m);
            return 0;
        }
    }
    if (temp_dir && temp_dir != Py_None) {
        /* Takes str, bytes or a path-like object and makes a new bytes object. o->temp_dir points
           into it, so the caller must keep *temp_bytes until the conversion has returned. */
        if (!PyUnicode_FSConverter(temp_dir, temp_bytes)) return 0;
        o->temp_dir = PyBytes_AS_STRING(*temp_bytes);
    }
    return 1;
}

enum Call { CALL_COMPRESS, CALL_REBUILD, CALL_TEST, CALL_INFO };

/* Runs without the GIL, so it must not touch a Python object. Test and info ignore the sink, and
   info ignores the options too. */
static kwx_result run_call(enum Call call, kwx_source in, kwx_sink out, const kwx_options* o, kwx_info* info) {
    switch (call) {
        case CALL_COMPRESS: return kwx_compress(in, out, o, info);
        case CALL_REBUILD: return kwx_rebuild(in, out, o, info);
        case CALL_TEST: return kwx_test(in, o, info);
        case CALL_INFO: return kwx_read_info(in, info);
    }
    /* Reached only with a value outside the enum; the switch has no default, so a compiler can
       point out an enumerator without a case. */
    return KWX_ERR_INVALID_ARGUMENT;
}

/* A call on a bytes-like object: the output's bytes (compress, rebuild) or the info dict. */
static PyObject* on_bytes(enum Call call, PyObject* args, PyObject* kwargs) {
    /* Must stay in the order of the format's units, here y*, U, I, O. The $ makes everything after
       data keyword-only. */
    static char* keywords[] = {"data", "mode", "threads", "temp_dir", NULL};
    Py_buffer data;
    PyObject* mode = NULL;
    PyObject* temp_dir = NULL;
    unsigned threads = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$UIO", keywords, &data, &mode, &threads, &temp_dir)) return NULL;
    /* The keyword list is shared by all four calls, so a mode is refused here: rebuild(data,
       mode="all") raises TypeError. The buffer is already held and has to be released on this path
       as on the later ones. */
    if (mode && call != CALL_COMPRESS) {
        PyBuffer_Release(&data);
        PyErr_SetString(PyExc_TypeError, "only compress takes a mode");
        return NULL;
    }
    kwx_options o;
    PyObject* temp_bytes;
    if (!read_options(mode, threads, temp_dir, &o, &temp_bytes)) {
        PyBuffer_Release(&data);
        return NULL;
    }
    void* out = NULL;
    size_t out_size = 0;
    kwx_info info;
    kwx_info_init(&info);
    kwx_result r;
    /* The buffer stays exported while the GIL is released, so nobody can resize it. */
    Py_BEGIN_ALLOW_THREADS
    r = run_call(call, kwx_source_buffer(data.buf, (size_t)data.len), kwx_sink_buffer(&out, &out_size), &o, &info);
    /* Everything from here on uses Python objects again and needs the GIL back, the release of the
       buffer included. */
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    /* Not earlier: o.temp_dir pointed into these bytes during the call. */
    Py_XDECREF(temp_bytes);
    /* A failed call leaves out NULL, so there is nothing to free before raising. */
    if (r != KWX_OK) return raise_result(r);
    if (call == CALL_TEST || call == CALL_INFO) return info_dict(&info);
    /* Copies the output, so the library's buffer is freed next even when the copy failed; the NULL
       result then passes on the exception. */
    PyObject* result = PyBytes_FromStringAndSize((const char*)out, (Py_ssize_t)out_size);
    kwx_free(out);
    return result;
}

/* A call from path to path (or on one path for test and info): the info dict. */
static PyObject* on_paths(enum Call call, PyObject* args, PyObject* kwargs) {
    /* One keyword list per shape of call, each matching its own format below. Only compress lists
       mode, so the parser itself rejects it for the others. */
    static char* two[] = {"source", "destination", "mode", "threads", "temp_dir", NULL};
    static char* two_modeless[] = {"source", "destination", "threads", "temp_dir", NULL};
    static char* one[] = {"source", "threads", "temp_dir", NULL};
    PyObject* source = NULL;
    PyObject* destination = NULL;
    PyObject* mode = NULL;
    PyObject* temp_dir = NULL;
    unsigned threads = 0;
    int parsed;
    if (call == CALL_COMPRESS)
        parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|$UIO", two, PyUnicode_FSConverter, &source,
                                             PyUnicode_FSConverter, &destination, &mode, &threads, &temp_dir);
    else if (call == CALL_REBUILD)
        parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|$IO", two_modeless, PyUnicode_FSConverter,
                                             &source, PyUnicode_FSConverter, &destination, &threads, &temp_dir);
    else
        parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "O&|$IO", one, PyUnicode_FSConverter, &source, &threads,
                                             &temp_dir);
    /* PyUnicode_FSConverter supports cleanup: when a later argument fails, the parser releases the
       paths already converted. */
    if (!parsed) return NULL;
    kwx_options o;
    PyObject* temp_bytes = NULL;
    PyObject* result = NULL;
    if (read_options(mode, threads, temp_dir, &o, &temp_bytes)) {
        kwx_info info;
        kwx_info_init(&info);
        /* The source and sink hold plain pointers into the bytes objects, which are therefore
           released only after the call. */
        const kwx_source in = kwx_source_path(PyBytes_AS_STRING(source));
        const kwx_sink out = kwx_sink_path(destination ? PyBytes_AS_STRING(destination) : "");
        kwx_result r;
        Py_BEGIN_ALLOW_THREADS
        r = run_call(call, in, out, &o, &info);
        Py_END_ALLOW_THREADS
        result = r == KWX_OK ? info_dict(&info) : raise_result(r);
    }
    /* Shared by success and failure. destination is NULL for test and info, and temp_bytes is NULL
       when no directory was given. */
    Py_XDECREF(temp_bytes);
    Py_XDECREF(source);
    Py_XDECREF(destination);
    return result;
}

/* These wrappers only fix which call is made; the module functions have no use for self. */
static PyObject* py_compress(PyObject* self, PyObject* a, PyObject* k) { (void)self; return on_bytes(CALL_COMPRESS, a, k); }
static PyObject* py_rebuild(PyObject* self, PyObject* a, PyObject* k) { (void)self; return on_bytes(CALL_REBUILD, a, k); }
static PyObject* py_test(PyObject* self, PyObject* a, PyObject* k) { (void)self; return on_bytes(CALL_TEST, a, k); }
static PyObject* py_info(PyObject* self, PyObject* a, PyObject* k) { (void)self; return on_bytes(CALL_INFO, a, k); }
static PyObject* py_compress_file(PyObject* self, PyObject* a, PyObject* k) { (void)self; return on_paths(CALL_COMPRESS, a, k); }
static PyObject* py_rebuild_file(PyObject* self, PyObject* a, PyObject* k) { (void)self; return on_paths(CALL_REBUILD, a, k); }
static PyObject* py_test_file(PyObject* self, PyObject* a, PyObject* k) { (void)self; return on_paths(CALL_TEST, a, k); }
static PyObject* py_info_file(PyObject* self, PyObject* a, PyObject* k) { (void)self; return on_paths(CALL_INFO, a, k); }

/* Keeps the GIL, as only the head is looked at. The head should be the whole input or at least
   KWX_HEAD_SIZE bytes of it, since a PDF header may lie that far in. */
static PyObject* py_identify(PyObject* self, PyObject* args) {
    (void)self;
    Py_buffer head;
    if (!PyArg_ParseTuple(args, "y*", &head)) return NULL;
    const char* name = format_name(kwx_identify(head.buf, (size_t)head.len));
    PyBuffer_Release(&head);
    if (!name) Py_RETURN_NONE;
    return PyUnicode_FromString(name);
}

/* kwx.OK, kwx.ERR_CORRUPTED, ...: the C names without KWX_, by number. */
static const char* const RESULT_NAMES[] = {
    "OK",           "ERR_TEMP_FILES", "ERR_NO_MEMORY",   "ERR_CORRUPTED",      "ERR_ENCRYPTED",
    "ERR_READ",     "ERR_WRITE",      "ERR_WRITE_TEMP",  "ERR_TOO_LARGE",      "ERR_NEW_VERSION",
    "ERR_NO_SPACE", "ERR_OTHER_ZLIB", "ERR_NOT_PDF_OR_KWX", "ERR_WRONG_KIND",  "ERR_UNCHECKED",
    "ERR_INTERNAL", "ERR_INVALID_ARGUMENT", "ERR_CANCELLED", "ERR_OPEN_INPUT", "ERR_CREATE_OUTPUT"};

/* METH_KEYWORDS functions take three arguments while PyCFunction has two. The step through void
   (*)(void) keeps compilers from warning about the cast; the flag makes Python call them with
   three. */
#define KW (PyCFunction)(void (*)(void))
static PyMethodDef methods[] = {
    {"compress", KW py_compress, METH_VARARGS | METH_KEYWORDS,
     "compress(data, *, mode='plain', threads=0, temp_dir=None) -> bytes: a PDF into a container"},
    {"rebuild", KW py_rebuild, METH_VARARGS | METH_KEYWORDS,
     "rebuild(data, *, threads=0, temp_dir=None) -> bytes: a container back into its PDF"},
    {"test", KW py_test, METH_VARARGS | METH_KEYWORDS,
     "test(data, *, threads=0, temp_dir=None) -> dict: rebuild into nothing and check (kwx -t)"},
    {"info", KW py_info, METH_VARARGS | METH_KEYWORDS, "info(data) -> dict: a container's figures (kwx -l)"},
    {"compress_file", KW py_compress_file, METH_VARARGS | METH_KEYWORDS,
     "compress_file(source, destination, *, mode='plain', threads=0, temp_dir=None) -> dict"},
    {"rebuild_file", KW py_rebuild_file, METH_VARARGS | METH_KEYWORDS,
     "rebuild_file(source, destination, *, threads=0, temp_dir=None) -> dict"},
    {"test_file", KW py_test_file, METH_VARARGS | METH_KEYWORDS, "test_file(path, *, threads=0, temp_dir=None) -> dict"},
    {"info_file", KW py_info_file, METH_VARARGS | METH_KEYWORDS, "info_file(path) -> dict"},
    {"identify", py_identify, METH_VARARGS, "identify(head) -> 'pdf', 'plain', 'archive' or None"},
    {NULL, NULL, 0, NULL}};

/* The -1 says that the module keeps its state in globals, here KwxError, and so does not support
   sub-interpreters. */
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "kwx",
                                    "PDFs made smaller without losing a byte, and turned back into PDFs.", -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_kwx(void) {
    PyObject* m = PyModule_Create(&module);
    if (!m) return NULL;
    KwxError = PyErr_NewExceptionWithDoc("kwx.Error", "A kwx call failed: .code is the kwx_result, .name its word.",
                                         NULL, NULL);
    /* PyModule_AddObjectRef takes its own reference, so the static pointer keeps one and stays
       valid even if a script deletes kwx.Error. */
    if (!KwxError || PyModule_AddObjectRef(m, "Error", KwxError) != 0) goto fail;
    if (PyModule_AddStringConstant(m, "version", kwx_version()) != 0) goto fail;
    PyObject* deps = Py_BuildValue("{s:s,s:s,s:s}", "zlib", kwx_dependency_version(KWX_DEP_ZLIB), "bzip2",
                                   kwx_dependency_version(KWX_DEP_BZIP2), "lzma", kwx_dependency_version(KWX_DEP_LZMA));
    /* Unlike the call above, PyModule_AddObject takes over the reference, but only on success; on
       failure deps is still owned here. */
    if (!deps || PyModule_AddObject(m, "dependency_versions", deps) != 0) {
        Py_XDECREF(deps);
        goto fail;
    }
    /* The index is the value, so RESULT_NAMES must follow the numbers of kwx_result without a gap:
       "ERR_CORRUPTED" at index 3 becomes kwx.ERR_CORRUPTED == 3. A new code goes at the end. */
    for (int code = 0; code < (int)(sizeof RESULT_NAMES / sizeof RESULT_NAMES[0]); ++code)
        if (PyModule_AddIntConstant(m, RESULT_NAMES[code], code) != 0) goto fail;
    return m;
/* Dropping the module also drops what was added to it; the exception of the failed step stays set
   for the import to report. */
fail:
    Py_DECREF(m);
    return NULL;
}
