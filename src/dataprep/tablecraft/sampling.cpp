// Frame sampling by method name: ALL, TOP, BOTTOM, RANDOM.
#include "tablecraft.hpp"

namespace tablecraft {
namespace {

py::object sample(py::handle df, py::handle sampling_method, py::handle sample_size) {
    py::object method = py::reinterpret_borrow<py::object>(sampling_method);
    if (method.is_none() || py::len(method) == 0) method = py::str("ALL");
    // Without a size the whole frame comes back, even for TOP, BOTTOM or RANDOM.
    if (sample_size.is_none()) return py::reinterpret_borrow<py::object>(df);
    py::str name = tc::upper(method);
    if (name.equal(py::str("TOP"))) return tc::attr(df, "head")(sample_size);
    // No seed is passed, so repeated calls can pick different rows.
    if (name.equal(py::str("RANDOM"))) return tc::attr(df, "sample")(py::arg("n") = sample_size);
    if (name.equal(py::str("BOTTOM"))) return tc::attr(df, "tail")(sample_size);
    // Both ALL and an unknown method name end here, with the frame itself and not a copy.
    return py::reinterpret_borrow<py::object>(df);
}

}  // namespace

// Called with the frame alone, sample uses ALL, so the default size of 50000 cuts nothing.
void add_sampling(tc::ClassBuilder& c) {
    c.staticmethod("sample",
                   {"df", {"sampling_method", tc::Str.or_none(), py::str("ALL")},
                    {"sample_size", tc::Int.or_none(), py::int_(50000)}},
                   sample,
                   "The frame cut to a sample: ALL (the frame itself), TOP, BOTTOM or RANDOM rows of sample_size.");
}

}  // namespace tablecraft
