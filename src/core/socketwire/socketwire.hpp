// Websocket message framing: the message footer and the system channel keys.
#pragma once

#include "common.hpp"

namespace socketwire {

void register_footer(py::module_& m);
void register_syscmd(py::module_& m);
void register_credentials(py::module_& m);

}  // namespace socketwire
