// The workflow task runner: the `workflows` facade and AirflowHelper, which
// runs one Airflow task's code on a worker of its own. Airflow itself is
// loaded only by the operations that use it.
#pragma once

#include "common.hpp"

namespace flowkit {

constexpr const char* kModule = "tarvenacore.flowkit";

void register_airflow_helper(py::module_& m);  // AirflowHelper: task run, log level, DAG parameters (airflow.cpp)
void add_worker_config_ops(tc::ClassBuilder& c);  // the worker configuration of a task (config.cpp)
void register_workflows(py::module_& m);       // the workflows facade (facade.cpp)

// A name bound on this module at load, read at the moment of use.
py::object name(const char* n);
// AirflowHelper.logger.
py::object airflow_logger();
// str(a) + str(b) + ...
py::str join_text(std::initializer_list<py::object> parts);

}  // namespace flowkit
