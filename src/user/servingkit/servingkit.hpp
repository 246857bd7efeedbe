// The `models` facade: model deployment and session tokens on the current
// region, model configurations, and MLflow signatures of a data frame.
#pragma once

#include "common.hpp"

namespace servingkit {

constexpr const char* kModule = "tarvenacore.servingkit";

// A name of this module, read at the moment of the call.
py::object own(const char* name);

void register_models(py::module_& m);  // models (models.cpp)

}  // namespace servingkit
