#include "skyatlas.hpp"

namespace skyatlas {

void import_dependencies(py::module_& m) {}

}  // namespace skyatlas
