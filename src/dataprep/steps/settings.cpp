// The connection and model settings a step carries, inline or as the path of
// a JSON file, handed to their record builders. Nothing is cached and the
// step is never changed.
#include "steps.hpp"

namespace steps {
namespace {

struct SettingsKind {
    std::vector<const char*> kinds;  // StepType members answered
    const char* inline_key;
    const char* file_key;
    const char* builder_module;
    const char* builder_class;
    const char* builder;
};

py::object settings_of(py::handle self, const SettingsKind& k) {
    py::object kind = tc::attr(self, "step_type");
    py::object kinds = module_class("StepType");
    bool answered = false;
    for (const char* name : k.kinds) {
        if (kind.equal(kinds.attr(name))) {
            answered = true;
            break;
        }
    }
    if (!answered) return py::none();
    py::object params = tc::attr(self, "step_params");
    py::object builder = tc::lookup(k.builder_module, k.builder_class).attr(k.builder);
    py::str inline_key(k.inline_key);
    if (params.contains(inline_key)) return builder(params[inline_key]);
    py::str file_key(k.file_key);
    if (!params.contains(file_key)) return py::none();
    py::object path = tc::expand_home(tc::to_text(params[file_key]));
    if (!tc::truthy(tc::lookup("os.path", "exists")(path))) return py::none();
    return builder(tc::read_regular_text_file(path));
}

}  // namespace

py::object get_conn_conf(py::handle self) {
    static const SettingsKind k{{"LOAD", "SAVE", "JOIN"}, "CONN_CONF", "CONN_CONF_FILE",
                                "tarvenacore.api_base", "ConnConfFactory", "create_or_get"};
    return settings_of(self, k);
}

py::object get_model_conf(py::handle self) {
    static const SettingsKind k{{"NODE_MODEL_BUILD"}, "MODEL_CONF", "MODEL_CONF_FILE",
                                "tarvenacore.api_def", "ModelConfig", "load"};
    return settings_of(self, k);
}

}  // namespace steps
