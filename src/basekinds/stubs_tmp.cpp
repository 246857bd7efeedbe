/*
 * Empty bodies for ten registration functions of this namespace: each takes the module and returns
 * without adding anything to it.
 */
#include "basekinds.hpp"
namespace basekinds {
void register_err(py::module_&) {}
void register_core_type(py::module_&) {}
void register_engines(py::module_&) {}
void register_function(py::module_&) {}
void register_connections(py::module_&) {}
void register_opresult(py::module_&) {}
void register_addresses(py::module_&) {}
void register_files(py::module_&) {}
void register_deserializer(py::module_&) {}
void register_models(py::module_&) {}
}
