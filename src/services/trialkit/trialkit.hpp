// Experiment tracking: the MLflow client pointed at an experiment service of
// the console (with the access token the console issues for it) or at the
// local experiment store, and the experiment opened or created.
#pragma once

#include "common.hpp"

namespace trialkit {

// Python name of this module.
constexpr const char* kModule = "tarvenacore.trialkit";

// A name of this module, read at the moment of the call.
py::object own(const char* name);

// Whether a service key or name is given: neither None nor empty.
bool provided(py::handle value);

// `name` of the MLflow library, imported at the moment of the call (the
// library is bound only when an experiment operation runs).
py::object mlflow(const char* name);

// The steps of MLFlowTrackingServerMgr.configure (experiment.cpp). `self`
// is the manager; on the local path (no service asked for) only its
// `logger` is read, so the class itself may stand in for it.
py::object configure_steps(py::handle self, py::handle service_name, py::handle service_key,
                           py::handle experiment_name, py::handle username);

void register_manager(py::module_& m);  // MLFlowTrackingServerMgr (server.cpp, experiment.cpp)
void register_facade(py::module_& m);   // experiments (experiment.cpp)

// Members of MLFlowTrackingServerMgr added by experiment.cpp: configure.
void add_configure(tc::ClassBuilder& c);

}  // namespace trialkit
