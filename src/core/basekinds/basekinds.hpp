// Core definitions: results, errors, constants and the system's enumerations.
#pragma once

#include "common.hpp"

namespace basekinds {

void register_coredef(py::module_& m);
void register_err(py::module_& m);
void register_core_type(py::module_& m);
void register_engines(py::module_& m);
void register_function(py::module_& m);
void register_connections(py::module_& m);
void register_opresult(py::module_& m);
void register_addresses(py::module_& m);
void register_files(py::module_& m);
void register_deserializer(py::module_& m);
void register_models(py::module_& m);

}  // namespace basekinds
