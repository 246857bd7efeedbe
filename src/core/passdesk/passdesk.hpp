// The console access-token manager.
#pragma once

#include "common.hpp"

namespace passdesk {

void register_token_manager(py::module_& m);

}  // namespace passdesk
