#include "skyatlas.hpp"

namespace skyatlas {

void register_nodes(py::module_& m) {}

}  // namespace skyatlas
