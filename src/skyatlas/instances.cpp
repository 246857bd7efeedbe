/*
 * Provides a registration function with an empty body, so calling it changes nothing.
 */
#include "skyatlas.hpp"

namespace skyatlas {

void register_instance_types(py::module_& m) {}

}  // namespace skyatlas
