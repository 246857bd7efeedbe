#include "skyatlas.hpp"

namespace skyatlas {

void register_auth(py::module_& m) {}

}  // namespace skyatlas
