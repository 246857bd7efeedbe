#include "skyatlas.hpp"

namespace skyatlas {

void register_node_state(py::module_& m) {}

}  // namespace skyatlas
