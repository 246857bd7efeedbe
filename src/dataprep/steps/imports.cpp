// The names the step model binds when it loads, in load order: the record
// reader and the connection and model records the step hands its settings to,
// then the host modules it uses.
#include "steps.hpp"

namespace steps {

void import_dependencies(py::module_& m) {
    tc::import_names(m, {
        {"tarvenacore.basekinds", "TrvDeserializer"},
        {"tarvenacore.api_base", "ConnConf"},
        {"tarvenacore.api_base", "ConnConfFactory"},
        {"tarvenacore.api_def", "ModelConfig"},
    });
    m.attr("base64") = tc::module("base64");
    m.attr("os") = tc::module("os");
    tc::import_names(m, {
        {"enum", "Enum"},
        {"typing", "Optional"},
        {"typing", "Union"},
    });
}

py::object module_class(const char* name) { return tc::lookup("tarvenacore.steps", name); }

}  // namespace steps
