#include "skyatlas.hpp"

namespace skyatlas {

void register_firewall(py::module_& m) {}

}  // namespace skyatlas
