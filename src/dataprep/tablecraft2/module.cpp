#include "kernels.hpp"
#include "regex_engine.hpp"
#include "tablecraft2.hpp"

namespace {

py::object widest_pass(py::handle widest) {
    return py::int_(tablecraft2::kernels::set_widest_pass(py::cast<int>(widest)));
}

}  // namespace

TC_MODULE(tablecraft2, m) {
    m.doc() = "The formula-function library: the formula catalogue and its per-row and vectorised functions.";
    tablecraft2::register_imports(m);  // datetime, pd, TRVEng, AllEngineTypes, Union, List, Any
    tablecraft2::rx::register_regex(m);  // _REGEX_LINEAR, _regex_contains, _regex_linear
    tablecraft2::register_library(m);  // TableCraftC2 (arr_fn, formula functions, column helpers)
    tc::def_function(m, "_widest_vector_pass", {"widest"}, widest_pass,
                     "The widest vector loops the column kernels take, at most what the processor has: 2 (AVX-512), "
                     "1 (AVX2), 0 (none); the previous setting back. Every setting gives the same values.");
}
