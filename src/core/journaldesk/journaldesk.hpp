// Logging: log channels, loggers, log levels and the logging configuration.
#pragma once

#include "common.hpp"

namespace journaldesk {

// The module's own name: its classes are looked up through it at call time,
// so callers and tests that replace a class attribute are honoured.
constexpr const char* kModule = "tarvenacore.journaldesk";

void register_formatter(py::module_& m);     // JsonFormatter
void register_channels(py::module_& m);      // Log
void register_log_manager(py::module_& m);   // LogManager, configured at load
void register_functions(py::module_& m);     // get_logger, set_logging_level

// The level operations of LogManager: stored default and per-module levels,
// the per-module parser and the level of one logger.
void add_level_operations(tc::ClassBuilder& c);

// Whether logging knows the level name (DEBUG, INFO, WARN, ...).
bool known_level(py::handle name);
// The stored per-module text without the entries whose level logging does not
// know; each dropped entry is named on standard error.
py::object usable_modules_text(py::object text);

}  // namespace journaldesk
