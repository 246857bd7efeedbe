// Logging: log channels, loggers, log levels and the logging configuration.
#pragma once

#include "common.hpp"

namespace journaldesk {

// This module, for call-time lookups of its own classes (LogManager, Log), so
// callers and tests that replace a class attribute are honoured.
void set_module(py::module_& m);
py::object own(const char* name);

void register_formatter(py::module_& m);     // JsonFormatter
void register_channels(py::module_& m);      // Log
void register_log_manager(py::module_& m);   // LogManager, configured at load
void register_functions(py::module_& m);     // get_logger, set_logging_level

}  // namespace journaldesk
