// Compression of prediction payloads by algorithm name.
#include "tablecraft.hpp"

#include <string>

namespace tablecraft {
namespace {

// Compresses and decompresses byte payloads with Python's own codec modules, chosen by comparing
// the algorithm name with fixed strings. The comparison is Python equality and so case-sensitive:
// "GZIP" matches nothing and ends in NotImplementedError. Both directions must accept the same
// names, or a payload could be packed and then not unpacked.
bool algo_is(py::handle algo, const char* name) { return algo.equal(py::str(name)); }

py::object compress_df(py::handle algo, py::handle data) {
    if (algo_is(algo, "lz4")) return tc::module("lz4.frame").attr("compress")(data);
    if (algo_is(algo, "gzip")) return tc::module("gzip").attr("compress")(data);
    // "deflate" is the zlib format here, header and checksum included, not a raw deflate stream;
    // decompress_df reads it back the same way.
    if (algo_is(algo, "zlib") || algo_is(algo, "deflate")) return tc::module("zlib").attr("compress")(data);
    // This list only feeds the error text; a name added there still needs a branch above.
    py::object names = tc::attr(tc::lookup("tarvenacore.basekinds", "CoreDef"), "PREDICT_API_COMPRESSION_ALGOS");
    tc::raise(PyExc_NotImplementedError,
              py::str("Compression type ") + py::str(algo) +
                  py::str(" is not supported. Please use one of the supported algorithms: ") + py::str(py::repr(names)));
}

py::object decompress_df(py::handle algo, py::handle data) {
    if (algo_is(algo, "lz4")) return tc::module("lz4.frame").attr("decompress")(data);
    if (algo_is(algo, "gzip")) return tc::module("gzip").attr("decompress")(data);
    if (algo_is(algo, "zlib") || algo_is(algo, "deflate")) return tc::module("zlib").attr("decompress")(data);
    tc::raise(PyExc_NotImplementedError, py::str("Compression type ") + py::str(algo) + py::str(" is not supported."));
}

}  // namespace

void add_compression(tc::ClassBuilder& c) {
    c.staticmethod("_compress_df", {{"compression_algo", tc::Str}, {"df_bytes", tc::Bytes}}, compress_df,
                   "The bytes compressed by the named algorithm (lz4, zlib, deflate, gzip).");
    c.staticmethod("_decompress_df", {{"compression_algo", tc::Str}, {"df_bytes", tc::Bytes}}, decompress_df,
                   "The bytes decompressed by the named algorithm (lz4, zlib, deflate, gzip).");
}

}  // namespace tablecraft
