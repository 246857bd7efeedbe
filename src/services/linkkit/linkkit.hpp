// The read-only view of one saved data connection (Connection).
#pragma once

#include "common.hpp"

namespace linkkit {

// Python name of this module.
constexpr const char* kModule = "tarvenacore.linkkit";

void register_view(py::module_& m);  // Connection (view.cpp)

}  // namespace linkkit
