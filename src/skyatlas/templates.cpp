#include "skyatlas.hpp"

namespace skyatlas {

void register_templates(py::module_& m) {}

}  // namespace skyatlas
