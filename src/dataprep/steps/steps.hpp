// The step model: step kinds, parameter keys and the step record.
#pragma once

#include "common.hpp"

namespace steps {

// Load-time imports of the module (bound as module attributes).
void import_dependencies(py::module_& m);
// StepType and StepParam.
void register_step_kinds(py::module_& m);
// Step: record, saved form, validation, text utilities, settings.
void register_step(py::module_& m);

// Step.validate_step(self).
void validate_step(py::handle self);
// Step.get_conn_conf(self) / Step.get_model_conf(self).
py::object get_conn_conf(py::handle self);
py::object get_model_conf(py::handle self);
// The static text utilities of Step.
py::object remove_code_comments(py::handle code);
py::object get_developer_friendly_type(py::handle data_type);
py::object rename_col_for_spark(py::handle col_name);

// Step.get_friendly_name, added to the class being built.
void add_friendly_name(tc::ClassBuilder& c);

// A class of this module, looked up at call time.
py::object module_class(const char* name);

}  // namespace steps
