#include "regex_engine.hpp"
#include "tablecraft2.hpp"

TC_MODULE(tablecraft2, m) {
    m.doc() = "The formula-function library: the formula catalogue and its per-row and vectorised functions.";
    tablecraft2::register_imports(m);  // datetime, pd, TRVEng, AllEngineTypes, Union, List, Any
    tablecraft2::rx::register_regex(m);  // _REGEX_LINEAR, _regex_contains, _regex_linear
    tablecraft2::register_library(m);  // TableCraftC2 (arr_fn, formula functions, column helpers)
}
