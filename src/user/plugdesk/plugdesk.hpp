// Add-ons: read-only views of the external services a region's cluster
// console registers (AddOn).
#pragma once

#include "common.hpp"

namespace plugdesk {

// Python name of this module.
constexpr const char* kModule = "tarvenacore.plugdesk";

void register_addon(py::module_& m);  // AddOn (addon.cpp)

}  // namespace plugdesk
