// A configuration a user passes (a connection, a model or a worker
// configuration): a dictionary, JSON text or the path of a JSON file. Every
// road that takes one reads it here, so each refuses what gives no dictionary
// in its own words, whatever form the value came in.
#pragma once

#include "gil.hpp"

#include <string>

namespace py = pybind11;

namespace tc {

// Which values the package's JsonLoader reads: text alone (anything else must
// be a dictionary as given, and a dictionary is never handed to it), or every
// value, a dictionary included (a path object names a file too).
enum class ConfigForms { TEXT, ANY };

// The dictionary `value` gives, read by `loader.load_json` (the package's
// JsonLoader, looked up by the caller). A value that is not, or does not load
// as, a dictionary (JSON of a list, a number or a text included) raises
// `error` with `message`, followed by the type name of what was given or
// loaded when `name_type`. The loader's other errors (malformed JSON, no such
// file) reach the caller as they are.
py::object config_dict(py::handle value, py::handle loader, ConfigForms forms, PyObject* error,
                       const std::string& message, bool name_type = false);

}  // namespace tc
