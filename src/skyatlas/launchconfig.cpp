#include "skyatlas.hpp"

namespace skyatlas {

void register_instance_config(py::module_& m) {}

}  // namespace skyatlas
