// Kinds of configuration and the environments a configuration centre serves.
#pragma once

#include "common.hpp"

namespace envkinds {

void register_kinds(py::module_& m);

}  // namespace envkinds
