#include "skyatlas.hpp"

namespace skyatlas {

void register_marketplace(py::module_& m) {}

}  // namespace skyatlas
