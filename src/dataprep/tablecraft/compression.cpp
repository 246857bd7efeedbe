// Compression of prediction payloads by algorithm name.
#include "tablecraft.hpp"

#include <string>

namespace tablecraft {
namespace {

bool algo_is(py::handle algo, const char* name) { return algo.equal(py::str(name)); }

py::object compress_df(py::handle algo, py::handle data) {
    if (algo_is(algo, "lz4")) return tc::module("lz4.frame").attr("compress")(data);
    if (algo_is(algo, "gzip")) return tc::module("gzip").attr("compress")(data);
    // Both names mean the zlib format, with its header and checksum, not a raw deflate stream; the
    // decompressing side relies on the same pairing.
    if (algo_is(algo, "zlib") || algo_is(algo, "deflate")) return tc::module("zlib").attr("compress")(data);
    py::object names = tc::attr(tc::lookup("tarvenacore.basekinds", "CoreDef"), "PREDICT_API_COMPRESSION_ALGOS");
    tc::raise(PyExc_NotImplementedError,
              py::str("Compression type ") + py::str(algo) +
                  py::str(" is not supported. Please use one of the supported algorithms: ") +
                  py::str(py::repr(py::list(names))));  // written as a list, whatever holds the names
}

py::object decompress_df(py::handle algo, py::handle data) {
    if (algo_is(algo, "lz4")) return tc::module("lz4.frame").attr("decompress")(data);
    if (algo_is(algo, "gzip")) return tc::module("gzip").attr("decompress")(data);
    if (algo_is(algo, "zlib") || algo_is(algo, "deflate")) return tc::module("zlib").attr("decompress")(data);
    tc::raise(PyExc_NotImplementedError, py::str("Compression type ") + py::str(algo) + py::str(" is not supported."));
}

[[noreturn]] void too_large(py::ssize_t cap) {
    tc::raise(PyExc_ValueError, "Decompressed prediction reply is larger than " + std::to_string(cap) + " bytes");
}

// Raised as zlib.error, the type zlib itself uses for bad data, so one handler covers both.
[[noreturn]] void truncated(const char* what) {
    tc::raise(tc::module("zlib").attr("error").ptr(), std::string(what) + ": incomplete or truncated stream");
}

}  // namespace

// Asks for at most one byte more than cap, which tells "exactly full" from "too large" without
// expanding the rest. With cap 100, room is 101: a 100-byte reply passes, a longer one stops at
// 101 bytes and is refused.
py::object decompress_capped(py::handle algo, py::handle data, py::ssize_t cap) {
    py::int_ room(cap + 1);
    if (algo_is(algo, "lz4")) {
        py::object d = tc::module("lz4.frame").attr("LZ4FrameDecompressor")();
        py::object out = d.attr("decompress")(data, py::arg("max_length") = room);
        // Size comes before eof: a stream stopped by max_length has not reached its end either and
        // would otherwise be reported as incomplete.
        if (py::len(out) > static_cast<size_t>(cap)) too_large(cap);
        if (!tc::truthy(d.attr("eof"))) tc::raise(PyExc_RuntimeError, "LZ4 frame is incomplete");
        return out;
    }
    bool gzip = algo_is(algo, "gzip");
    if (gzip || algo_is(algo, "zlib") || algo_is(algo, "deflate")) {
        py::object zlib = tc::module("zlib");
        // 31 makes zlib expect a gzip header and trailer, 15 a zlib header.
        py::object wbits = py::int_(gzip ? 31 : 15);
        py::object input = py::reinterpret_borrow<py::object>(data);
        py::object out = py::bytes("");
        // gzip data may hold several members, one after the other
        do {
            py::object d = zlib.attr("decompressobj")(wbits);
            // The limit covers all members together: with cap 100 and 60 bytes already out, 41 are
            // left. After the size check below, left stays at least 1 for a non-negative cap; this
            // matters because zlib takes 0 as no limit.
            py::ssize_t left = cap + 1 - static_cast<py::ssize_t>(py::len(out));
            out = out + d.attr("decompress")(input, left);
            if (py::len(out) > static_cast<size_t>(cap)) too_large(cap);
            // Empty input ends here too, since no end of stream is ever reached.
            if (!tc::truthy(d.attr("eof"))) truncated("Error -5 while decompressing data");
            // For gzip, bytes after a member must form another member, or zlib.error follows; for
            // zlib and deflate they are ignored.
            input = d.attr("unused_data");
        } while (gzip && py::len(input) > 0);
        return out;
    }
    // Other names go through the class attribute, and cap is not applied to what it returns.
    return tc::attr(runner_class(), "_decompress_df")(algo, data);
}

void add_compression(tc::ClassBuilder& c) {
    c.staticmethod("_compress_df", {{"compression_algo", tc::Str}, {"df_bytes", tc::Bytes}}, compress_df,
                   "The bytes compressed by the named algorithm (lz4, zlib, deflate, gzip).");
    c.staticmethod("_decompress_df", {{"compression_algo", tc::Str}, {"df_bytes", tc::Bytes}}, decompress_df,
                   "The bytes decompressed by the named algorithm (lz4, zlib, deflate, gzip).");
}

}  // namespace tablecraft
