// Per-user node settings: the store of user_node.conf.
#pragma once

#include "common.hpp"

namespace seatsettings {

void register_user_node_conf(py::module_& m);

}  // namespace seatsettings
