/*
 * Provides a registration function that adds nothing to its module.
 */
#include "skyatlas.hpp"

namespace skyatlas {

void register_connection_kinds(py::module_& m) {}

}  // namespace skyatlas
