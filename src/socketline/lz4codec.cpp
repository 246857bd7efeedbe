// LZ4 frames through the system's liblz4 (loaded once, on first use), so a
// frame is made and read without the GIL and straight into the Python object
// that carries it. Frames are those of lz4.frame with its default settings
// (64 KiB linked blocks, no checksums, content size stored), so either side
// reads the other's. Where liblz4 cannot be loaded, lz4.frame does the work.
#include "socketline.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace socketline {
namespace {

// The frame preferences of liblz4 (lz4frame.h, stable ABI since 1.8).
struct FrameInfo {
    int block_size_id;
    int block_mode;
    int content_checksum;
    int frame_type;
    unsigned long long content_size;
    unsigned dict_id;
    int block_checksum;
};
struct Preferences {
    FrameInfo frame;
    int compression_level;
    unsigned auto_flush;
    unsigned favor_dec_speed;
    unsigned reserved[3];
};
struct DecompressOptions {
    unsigned stable_dst;
    unsigned skip_checksums;
    unsigned reserved1;
    unsigned reserved0;
};
constexpr unsigned kLz4fVersion = 100;

struct Lz4 {
    bool ok = false;
    size_t (*compress_bound)(size_t, const Preferences*) = nullptr;
    size_t (*compress_frame)(void*, size_t, const void*, size_t, const Preferences*) = nullptr;
    unsigned (*is_error)(size_t) = nullptr;
    const char* (*error_name)(size_t) = nullptr;
    size_t (*create_dctx)(void**, unsigned) = nullptr;
    size_t (*free_dctx)(void*) = nullptr;
    size_t (*frame_info)(void*, FrameInfo*, const void*, size_t*) = nullptr;
    size_t (*decompress)(void*, void*, size_t*, const void*, size_t*, const DecompressOptions*) = nullptr;
};

template <class F>
bool bind(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

const Lz4& lz4() {
    static const Lz4 api = [] {
        Lz4 a;
        void* lib = dlopen("liblz4.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return a;
        a.ok = bind(lib, "LZ4F_compressFrameBound", a.compress_bound) &&
               bind(lib, "LZ4F_compressFrame", a.compress_frame) && bind(lib, "LZ4F_isError", a.is_error) &&
               bind(lib, "LZ4F_getErrorName", a.error_name) &&
               bind(lib, "LZ4F_createDecompressionContext", a.create_dctx) &&
               bind(lib, "LZ4F_freeDecompressionContext", a.free_dctx) &&
               bind(lib, "LZ4F_getFrameInfo", a.frame_info) && bind(lib, "LZ4F_decompress", a.decompress);
        return a;
    }();
    return api;
}

Preferences preferences(size_t n) {
    Preferences p;
    std::memset(&p, 0, sizeof p);
    p.frame.content_size = n;
    return p;
}

[[noreturn]] void fail(const char* what, size_t code) {
    tc::raise(PyExc_RuntimeError, std::string(what) + " failed with code: " + lz4().error_name(code));
}

py::bytes bytes_of_size(size_t n) {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

// Shrinks a fresh bytes object (no other reference yet) to `n` bytes.
py::bytes shrink(py::bytes b, size_t n) {
    PyObject* p = b.release().ptr();
    if (_PyBytes_Resize(&p, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(p);
}

bool all_ascii(const char* p, size_t n) {
    size_t i = 0;
    uint64_t acc = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        acc |= w;
        if ((i & 4095) == 0 && (acc & 0x8080808080808080ULL)) return false;
    }
    for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
    return (acc & 0x8080808080808080ULL) == 0;
}

struct Dctx {
    void* ctx = nullptr;
    Dctx() {
        size_t r = lz4().create_dctx(&ctx, kLz4fVersion);
        if (lz4().is_error(r)) fail("LZ4F_createDecompressionContext", r);
    }
    ~Dctx() { lz4().free_dctx(ctx); }
    Dctx(const Dctx&) = delete;
    Dctx& operator=(const Dctx&) = delete;
};

// Decompresses the rest of the frame into dst[0, cap), growing `grow` when it
// is given and the room runs out. Returns the content length, or sets `err`.
struct Run {
    size_t out = 0;
    size_t err = 0;
    bool truncated = false;
};

Run run(void* ctx, const char* src, size_t n, size_t pos, char* dst, size_t cap,
        std::vector<char>* grow) {
    Run r;
    for (;;) {
        if (grow) {
            if (r.out == grow->size()) grow->resize(grow->size() ? grow->size() * 2 : 1 << 16);
            dst = grow->data();
            cap = grow->size();
        }
        size_t dst_n = cap - r.out, src_n = n - pos;
        // A buffer that never moves holds the history of linked blocks itself,
        // so the library need not copy it aside after every block.
        DecompressOptions opts{grow ? 0u : 1u, 0u, 0u, 0u};
        size_t hint = lz4().decompress(ctx, dst + r.out, &dst_n, src + pos, &src_n, &opts);
        if (lz4().is_error(hint)) {
            r.err = hint;
            return r;
        }
        r.out += dst_n;
        pos += src_n;
        if (hint == 0) return r;  // end of frame
        if (dst_n == 0 && src_n == 0) {
            if (pos >= n) {
                r.truncated = true;
                return r;
            }
            if (!grow) {  // more content than the header announced
                r.truncated = true;
                return r;
            }
        }
    }
}

py::object python_decompress(const char* data, size_t n, bool as_text) {
    py::object out = tc::module("lz4.frame").attr("decompress")(py::bytes(data, n));
    if (as_text) return out.attr("decode")("utf-8");
    return out;
}

}  // namespace

BufferView::BufferView(py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
}
BufferView::~BufferView() { PyBuffer_Release(&view); }

py::bytes lz4_compress(const char* data, size_t n, std::string_view suffix) {
    if (!lz4().ok) {
        py::bytes frame = tc::module("lz4.frame").attr("compress")(py::bytes(data, n));
        return frame + py::bytes(suffix.data(), suffix.size());
    }
    Preferences prefs = preferences(n);
    size_t bound = lz4().compress_bound(n, &prefs);
    py::bytes out = bytes_of_size(bound + suffix.size());
    char* dst = PyBytes_AS_STRING(out.ptr());
    size_t written;
    {
        py::gil_scoped_release nogil;
        written = lz4().compress_frame(dst, bound, data, n, &prefs);
        if (!lz4().is_error(written)) std::memcpy(dst + written, suffix.data(), suffix.size());
    }
    if (lz4().is_error(written)) fail("LZ4F_compressFrame", written);
    return shrink(std::move(out), written + suffix.size());
}

py::object lz4_decompress(const char* data, size_t n, bool as_text) {
    if (!lz4().ok) return python_decompress(data, n, as_text);
    Dctx d;
    FrameInfo info;
    std::memset(&info, 0, sizeof info);
    size_t header = n;
    size_t r = lz4().frame_info(d.ctx, &info, data, &header);
    if (lz4().is_error(r)) fail("LZ4F_getFrameInfo", r);

    if (info.content_size > 0 && info.content_size < (1ULL << 40)) {
        size_t size = static_cast<size_t>(info.content_size);
        // Text that turns out to be ASCII is written straight into the str.
        py::object target;
        char* dst;
        if (as_text) {
            PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
            if (!s) throw py::error_already_set();
            target = py::reinterpret_steal<py::object>(s);
            dst = static_cast<char*>(PyUnicode_DATA(s));
        } else {
            target = bytes_of_size(size);
            dst = PyBytes_AS_STRING(target.ptr());
        }
        Run got;
        bool ascii = true;
        {
            py::gil_scoped_release nogil;
            got = run(d.ctx, data, n, header, dst, size, nullptr);
            if (as_text && !got.err && !got.truncated) ascii = all_ascii(dst, got.out);
        }
        if (got.err) fail("LZ4F_decompress", got.err);
        if (got.truncated || got.out != size) tc::raise(PyExc_RuntimeError, "LZ4 frame incomplete or of a wrong size");
        if (!as_text) return target;
        if (ascii) return target;
        PyObject* s = PyUnicode_DecodeUTF8(dst, static_cast<Py_ssize_t>(size), "strict");
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    }

    std::vector<char> buf;
    Run got;
    {
        py::gil_scoped_release nogil;
        got = run(d.ctx, data, n, header, nullptr, 0, &buf);
    }
    if (got.err) fail("LZ4F_decompress", got.err);
    if (got.truncated) tc::raise(PyExc_RuntimeError, "LZ4 frame incomplete");
    if (as_text) {
        PyObject* s = PyUnicode_DecodeUTF8(buf.data(), static_cast<Py_ssize_t>(got.out), "strict");
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    }
    return py::bytes(buf.data(), got.out);
}

}  // namespace socketline
