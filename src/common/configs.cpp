#include "configs.hpp"

#include "errors.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace tc {

py::object config_dict(py::handle value, py::handle loader, ConfigForms forms, PyObject* error,
                       const std::string& message, bool name_type) {
    py::object config = py::reinterpret_borrow<py::object>(value);
    py::object kind;  // the type name of what was refused
    if (forms == ConfigForms::ANY || (!PyDict_Check(config.ptr()) && PyUnicode_Check(config.ptr()))) {
        try {
            config = loader.attr("load_json")(config);
        } catch (py::error_already_set& e) {
            // the loader's own refusal of JSON that holds no object
            if (!e.matches(lookup("tarvenacore.util", "_NotAJsonObject").ptr())) throw;
            kind = e.value().attr("json_type");
            config = py::object();
        }
    }
    if (config && PyDict_Check(config.ptr())) return config;
    if (!name_type) raise(error, message);
    if (!kind) kind = attr(py::type::handle_of(config), "__name__");
    raise(error, py::str(message) + to_text(kind));
}

}  // namespace tc
