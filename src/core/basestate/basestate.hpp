// Where the code runs: the runtime context of the process.
#pragma once

#include "common.hpp"

namespace basestate {

void register_context(py::module_& m);

}  // namespace basestate
