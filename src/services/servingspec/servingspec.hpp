// The model configuration file (INI, section "model") beside a model, and
// its parser ModelConfParser.
#pragma once

#include "common.hpp"

namespace servingspec {

void register_parser(py::module_& m);  // ModelConfParser (parser.cpp)

}  // namespace servingspec
