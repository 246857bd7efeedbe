// The configuration centre: base class of the system's configurators.
#pragma once

#include "common.hpp"

namespace settingshub {

void register_config_center(py::module_& m);

}  // namespace settingshub
