#include "skyatlas.hpp"

namespace skyatlas {

void register_additional_params(py::module_& m) {}

}  // namespace skyatlas
