// AdditionalParams: the extra launch parameters handed to a new worker.
//
// One dictionary from text keys to JSON-ready values. A new set starts from
// the caller's dictionary (the very object, not a copy) and picks up what a
// worker must share with the launching client: non-default log levels, the
// TLS-verification bypass and the maps key. Every writer goes through `set`.
#include "skyatlas.hpp"

namespace skyatlas {
namespace {

// Attribute name on the instance that ties the functions together: params_init binds the
// dictionary under it, set_value and params_dict fetch it again.
constexpr const char* kDictField = "_additional_params_dict";

// self.set(key, value): through the instance, so every writer shares one path.
void set_entry(py::handle self, const char* key, py::handle value) {
    tc::attr(self, "set")(py::str(key), value);
}

// Entries written here replace equal keys of initial_dict, and since that object is used directly
// the caller sees the change. With {"bypass_ssl_verification": False} passed in and the setting
// on, the caller's own dictionary ends up holding True.
void params_init(py::handle self, py::handle initial_dict) {
    py::object params = initial_dict.is_none() ? py::object(py::dict())
                                               : py::reinterpret_borrow<py::object>(initial_dict);
    // Has to precede the first set_entry, because set_value reads this attribute to find the
    // dictionary.
    if (PyObject_SetAttrString(self.ptr(), kDictField, params.ptr()) < 0) throw py::error_already_set();

    py::object log_manager = tc::lookup(kModule, "LogManager");
    py::object level = tc::attr(log_manager, "get_default_log_level")();
    // "INFO" writes nothing, so a TRV_LOG_LEVEL already present in initial_dict survives; "DEBUG",
    // for instance, would overwrite it.
    if (!level.equal(py::str("INFO"))) set_entry(self, "TRV_LOG_LEVEL", level);

    py::object modules = tc::attr(log_manager, "get_modules_log_level")();
    if (tc::truthy(modules)) set_entry(self, "TRV_MODULES_LOG_LEVEL", modules);

    py::object settings = tc::lookup(kModule, "basesettings_glbl");
    // When the setting is off the key is not written as False but left as it was, absent or as the
    // caller supplied it.
    if (tc::truthy(tc::attr(settings, "network__bypass_ssl_verification"))) {
        set_entry(self, "bypass_ssl_verification", py::bool_(true));
    }
    py::object maps_key = tc::attr(settings, "cloud__google_maps_api_key");
    if (tc::truthy(maps_key)) set_entry(self, "GOOGLE_MAPS_API_KEY", maps_key);
}

void set_value(py::handle self, py::handle key, py::handle value) {
    py::object params = tc::attr(self, kDictField);
    // A negative result means a Python error is already set, so it is rethrown as it stands.
    if (PyObject_SetItem(params.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Text goes to UTF-8 bytes, then Base64 bytes, then back to text: "ls" is stored as "bHM=". A
// script with a lone surrogate cannot be encoded and raises before anything is stored.
void set_startup_script(py::handle self, py::handle startup_script) {
    PyObject* raw = PyUnicode_AsUTF8String(startup_script.ptr());
    if (!raw) throw py::error_already_set();
    // PyUnicode_AsUTF8String returns a new reference, so it is taken over; borrowing it would leak
    // the bytes object.
    py::object bytes = py::reinterpret_steal<py::object>(raw);
    py::object encoded = tc::attr(tc::lookup(kModule, "base64"), "b64encode")(bytes);
    // b64encode returns bytes, which JSON cannot carry, hence the decoding to text.
    set_entry(self, "startup_script_b64", tc::attr(encoded, "decode")(py::str("ascii")));
}

void set_image_pull_policy(py::handle self, py::handle policy) {
    bool known = false;
    for (const char* p : {"Always", "IfNotPresent", "Never"}) {
        if (tc::text_equal(policy, py::str(p))) known = true;
    }
    tc::host_assert(known, "image_pull_policy must be either 'Always', 'IfNotPresent', 'Never'");
    set_entry(self, "image_pull_policy", policy);
}

// Unlike params_init, this writes False too, so a bypass picked up from the settings can be
// switched off again.
void set_bypass_ssl_verification(py::handle self, py::handle bypass) {
    set_entry(self, "bypass_ssl_verification", bypass);
}

void set_distributed_conf_dict(py::handle self, py::handle distributed_conf_dict) {
    set_entry(self, "distributed_conf_dict", distributed_conf_dict);
}

py::object params_dict(py::handle self) { return tc::attr(self, kDictField); }

}  // namespace

void register_additional_params(py::module_& m) {
    tc::ClassBuilder c(m, "AdditionalParams");
    c.init({tc::opt("initial_dict", tc::Dict)}, params_init,
           "Starts from initial_dict itself (or a new dictionary) and adds the client's non-default "
           "log levels, the TLS-verification bypass and the maps key.");
    c.method("set", {{"key", tc::Str}, "value"}, set_value,
             "Stores value under key, replacing an earlier value (the key keeps its place).");
    c.method("set_startup_script", {{"startup_script", tc::Str}}, set_startup_script,
             "Stores the script as standard Base64 of its UTF-8 bytes under 'startup_script_b64'.");
    c.method("set_image_pull_policy", {{"policy", tc::Str}}, set_image_pull_policy,
             "Stores a Kubernetes image pull policy ('Always', 'IfNotPresent' or 'Never').");
    c.method("set_bypass_ssl_verification", {tc::Param("bypass", tc::Bool.unchecked(), py::bool_(false))},
             set_bypass_ssl_verification,
             "Stores the flag as given under 'bypass_ssl_verification'.");
    c.method("set_distributed_conf_dict", {{"distributed_conf_dict", tc::Dict}}, set_distributed_conf_dict,
             "Stores the distributed-job settings dictionary itself under 'distributed_conf_dict'.");
    c.method("to_dict", {}, params_dict, "The parameter dictionary itself, not a copy.");
    c.annotate_declared({{"__init__", tc::NoneResult}, {"to_dict", tc::Dict}});
    c.build();
}

}  // namespace skyatlas
