#include "skyatlas.hpp"

namespace skyatlas {

void register_regions(py::module_& m) {}

}  // namespace skyatlas
