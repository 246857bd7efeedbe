// LZ4 frames through liblz4's frame API (lz4frame.h), so a frame is made and
// read without the GIL and straight into the Python object that carries it.
// Frames are those of lz4.frame with its default settings (64 KiB linked
// blocks, no checksums, content size stored), so either side reads the
// other's.
#include "socketline.hpp"

#include <lz4frame.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace socketline {
namespace {

LZ4F_preferences_t preferences(size_t n) {
    LZ4F_preferences_t p;
    std::memset(&p, 0, sizeof p);  // every setting at its default, as lz4.frame has them
    p.frameInfo.contentSize = n;
    return p;
}

[[noreturn]] void fail(const char* what, size_t code) {
    tc::raise(PyExc_RuntimeError, std::string(what) + " failed with code: " + LZ4F_getErrorName(code));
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
    LZ4F_dctx* ctx = nullptr;
    Dctx() {
        size_t r = LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
        if (LZ4F_isError(r)) fail("LZ4F_createDecompressionContext", r);
    }
    ~Dctx() { LZ4F_freeDecompressionContext(ctx); }
    Dctx(const Dctx&) = delete;
    Dctx& operator=(const Dctx&) = delete;
};

// Decompresses the rest of the frame into dst[0, cap), growing `grow` when it
// is given and the room runs out. Returns the content length, or sets `err`.
// A growing buffer never grows beyond `limit` + 1 bytes: content that fills
// it is more than the limit allows (`too_big`).
struct Run {
    size_t out = 0;
    size_t err = 0;
    bool truncated = false;
    bool too_big = false;
};

template <class Grow>
Run run(LZ4F_dctx* ctx, const char* src, size_t n, size_t pos, char* dst, size_t cap, Grow* grow, size_t limit) {
    Run r;
    for (;;) {
        if (grow) {
            if (r.out == grow->size()) {
                if (grow->size() > limit) {
                    r.too_big = true;
                    return r;
                }
                size_t next = grow->size() ? grow->size() * 2 : size_t{1} << 16;
                grow->resize(std::min(next, limit + 1));
            }
            dst = grow->data();
            cap = grow->size();
        }
        size_t dst_n = cap - r.out, src_n = n - pos;
        // A buffer that never moves holds the history of linked blocks itself,
        // so the library need not copy it aside after every block.
        LZ4F_decompressOptions_t opts;
        std::memset(&opts, 0, sizeof opts);
        opts.stableDst = grow ? 0u : 1u;
        size_t hint = LZ4F_decompress(ctx, dst + r.out, &dst_n, src + pos, &src_n, &opts);
        if (LZ4F_isError(hint)) {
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

// A ByteBuf seen as a growing vector by `run`: its length in use starts at
// 0 and its memory is kept from the uses before.
struct GrowInto {
    ByteBuf& buf;
    size_t used = 0;
    size_t size() const { return used; }
    void resize(size_t n) {
        if (!buf.reserve(n)) throw std::bad_alloc();
        used = n;
    }
    char* data() { return buf.data(); }
};

}  // namespace


py::bytes lz4_compress(const char* data, size_t n, std::string_view suffix) {
    LZ4F_preferences_t prefs = preferences(n);
    size_t bound = LZ4F_compressFrameBound(n, &prefs);
    py::bytes out = bytes_of_size(bound + suffix.size());
    char* dst = PyBytes_AS_STRING(out.ptr());
    size_t written;
    tc::without_gil([&] {
        written = LZ4F_compressFrame(dst, bound, data, n, &prefs);
        if (!LZ4F_isError(written)) std::memcpy(dst + written, suffix.data(), suffix.size());
    });
    if (LZ4F_isError(written)) fail("LZ4F_compressFrame", written);
    return shrink(std::move(out), written + suffix.size());
}

[[noreturn]] void too_big(size_t limit) {
    tc::raise(PyExc_ValueError, "Decompressed reply is larger than " + std::to_string(limit) + " bytes");
}

py::object lz4_decompress(const char* data, size_t n, bool as_text, size_t limit) {
    Dctx d;
    LZ4F_frameInfo_t info;
    std::memset(&info, 0, sizeof info);
    size_t header = n;
    size_t r = LZ4F_getFrameInfo(d.ctx, &info, data, &header);
    if (LZ4F_isError(r)) fail("LZ4F_getFrameInfo", r);

    // The declared size is checked before any memory is taken for it.
    if (info.contentSize > limit) too_big(limit);
    if (info.contentSize > 0) {
        size_t size = static_cast<size_t>(info.contentSize);
        // Text that turns out to be ASCII is written straight into the str.
        py::object target;
        char* dst;
        if (as_text) {
            PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
            if (!s) throw py::error_already_set();
            target = py::reinterpret_steal<py::object>(s);
            dst = static_cast<char*>(tc::new_chars(s).data);
        } else {
            target = bytes_of_size(size);
            dst = PyBytes_AS_STRING(target.ptr());
        }
        Run got;
        bool ascii = true;
        tc::without_gil([&] {
            got = run(d.ctx, data, n, header, dst, size, static_cast<std::vector<char>*>(nullptr), limit);
            if (as_text && !got.err && !got.truncated) ascii = all_ascii(dst, got.out);
        });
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
    tc::without_gil([&] {
        got = run(d.ctx, data, n, header, nullptr, 0, &buf, limit);
    });
    if (got.err) fail("LZ4F_decompress", got.err);
    if (got.too_big) too_big(limit);
    if (got.truncated) tc::raise(PyExc_RuntimeError, "LZ4 frame incomplete");
    if (as_text) {
        PyObject* s = PyUnicode_DecodeUTF8(buf.data(), static_cast<Py_ssize_t>(got.out), "strict");
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    }
    return py::bytes(buf.data(), got.out);
}

size_t lz4_decompress_into(const char* data, size_t n, ByteBuf& out, size_t limit) {
    Dctx d;
    LZ4F_frameInfo_t info;
    std::memset(&info, 0, sizeof info);
    size_t header = n;
    size_t r = LZ4F_getFrameInfo(d.ctx, &info, data, &header);
    if (LZ4F_isError(r)) fail("LZ4F_getFrameInfo", r);
    if (info.contentSize > limit) too_big(limit);
    Run got;
    if (info.contentSize > 0) {
        size_t size = static_cast<size_t>(info.contentSize);
        if (!out.reserve(size)) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        tc::without_gil([&] {
            got = run(d.ctx, data, n, header, out.data(), size, static_cast<GrowInto*>(nullptr), limit);
        });
        if (got.err) fail("LZ4F_decompress", got.err);
        if (got.truncated || got.out != size) tc::raise(PyExc_RuntimeError, "LZ4 frame incomplete or of a wrong size");
        return size;
    }
    GrowInto grow{out};
    tc::without_gil([&] {
        got = run(d.ctx, data, n, header, nullptr, 0, &grow, limit);
    });
    if (got.err) fail("LZ4F_decompress", got.err);
    if (got.too_big) too_big(limit);
    if (got.truncated) tc::raise(PyExc_RuntimeError, "LZ4 frame incomplete");
    return got.out;
}

}  // namespace socketline
