// AdditionalParams: the extra launch parameters handed to a new worker.
//
// One dictionary from text keys to JSON-ready values. A new set starts from
// the caller's dictionary (the very object, not a copy) and picks up what a
// worker must share with the launching client: non-default log levels, the
// TLS-verification bypass and the maps key. Every writer goes through `set`.
#include "skyatlas.hpp"

namespace skyatlas {
namespace {

// Builds a Python class around a single dictionary, kept on the instance under the attribute named
// here. The constructor stores that dictionary and then adds client settings to it; the
// specialised setters check or encode their argument and hand it to set_entry, which calls the
// instance's own `set`. to_dict returns the same dictionary, so a change made through any holder
// is seen by the others.
constexpr const char* kDictField = "_additional_params_dict";

// self.set(key, value): through the instance, so every writer shares one path.
void set_entry(py::handle self, const char* key, py::handle value) {
    // Looks `set` up on the instance, so a subclass that overrides it also receives the entries
    // written by the constructor.
    tc::attr(self, "set")(py::str(key), value);
}

py::object init(tc::Args& a) {
    py::handle self = a[0];
    py::handle initial = a[1];
    tc::check_dict(initial, "initial_dict", true);
    // Borrowing adds a reference to the caller's dictionary, so the entries added below appear in
    // it too and replace values already stored under the same keys.
    py::object params = initial.is_none() ? py::object(py::dict())
                                          : py::reinterpret_borrow<py::object>(initial);
    // Must come before the first set_entry, because `set` reads this attribute to find the
    // dictionary.
    if (PyObject_SetAttrString(self.ptr(), kDictField, params.ptr()) < 0) throw py::error_already_set();

    py::object log_manager = own("LogManager");
    py::object level = tc::attr(log_manager, "get_default_log_level")();
    // Any level that does not equal "INFO" exactly is recorded, for example "DEBUG". For "INFO"
    // nothing is written, and a level already in the caller's dictionary stays.
    int is_info = PyObject_RichCompareBool(level.ptr(), py::str("INFO").ptr(), Py_EQ);
    if (is_info < 0) throw py::error_already_set();
    if (!is_info) set_entry(self, "TRV_LOG_LEVEL", level);

    py::object modules = tc::attr(log_manager, "get_modules_log_level")();
    if (tc::truthy(modules)) set_entry(self, "TRV_MODULES_LOG_LEVEL", modules);

    py::object settings = own("basesettings_glbl");
    // Written only when the setting is on. When it is off, no False is stored and a value supplied
    // by the caller is left alone.
    if (tc::truthy(tc::attr(settings, "network__bypass_ssl_verification"))) {
        set_entry(self, "bypass_ssl_verification", py::bool_(true));
    }
    py::object maps_key = tc::attr(settings, "cloud__google_maps_api_key");
    if (tc::truthy(maps_key)) set_entry(self, "GOOGLE_MAPS_API_KEY", maps_key);
    return py::none();
}

}  // namespace

void register_additional_params(py::module_& m) {
    tc::ClassBuilder c(m, "AdditionalParams");
    c.init({tc::opt("initial_dict")}, init,
           "Starts from initial_dict itself (or a new dictionary) and adds the client's non-default "
           "log levels, the TLS-verification bypass and the maps key.");

    c.method("set", {"key", "value"}, [](tc::Args& a) -> py::object {
        tc::check_str(a[1], "key");
        py::object params = tc::attr(a[0], kDictField);
        // Changes the dictionary in place, so whoever holds initial_dict or an earlier to_dict
        // result sees the new entry at once.
        if (PyObject_SetItem(params.ptr(), a[1].ptr(), a[2].ptr()) < 0) throw py::error_already_set();
        return py::none();
    }, "Stores value under key, replacing an earlier value (the key keeps its place).");

    c.method("set_startup_script", {"startup_script"}, [](tc::Args& a) -> py::object {
        tc::check_str(a[1], "startup_script");
        // Returns a new reference, or null with an exception set when the text has no UTF-8 form,
        // as with a lone surrogate.
        PyObject* raw = PyUnicode_AsUTF8String(a[1].ptr());
        if (!raw) throw py::error_already_set();
        py::object bytes = py::reinterpret_steal<py::object>(raw);
        py::object encoded = tc::attr(own("base64"), "b64encode")(bytes);
        // b64encode returns bytes, which JSON cannot hold, so the result is decoded to text. The
        // script "ls" is stored as "bHM=".
        set_entry(a[0], "startup_script_b64", tc::attr(encoded, "decode")(py::str("ascii")));
        return py::none();
    }, "Stores the script as standard Base64 of its UTF-8 bytes under 'startup_script_b64'.");

    c.method("set_image_pull_policy", {"policy"}, [](tc::Args& a) -> py::object {
        py::handle policy = a[1];
        tc::check_str(policy, "policy");
        bool known = false;
        // The accepted policies are spelled out here and again in the assertion message, so a new
        // one has to be added in both places.
        for (const char* p : {"Always", "IfNotPresent", "Never"}) {
            if (tc::text_equal(policy, py::str(p))) known = true;
        }
        tc::host_assert(known, "image_pull_policy must be either 'Always', 'IfNotPresent', 'Never'");
        set_entry(a[0], "image_pull_policy", policy);
        return py::none();
    }, "Stores a Kubernetes image pull policy ('Always', 'IfNotPresent' or 'Never').");

    c.method("set_bypass_ssl_verification", {tc::Param("bypass", py::bool_(false))},
             [](tc::Args& a) -> py::object {
        // False is stored as an entry of its own and does not remove the key, so it can override
        // the True written by the constructor.
        set_entry(a[0], "bypass_ssl_verification", a[1]);
        return py::none();
    }, "Stores the flag as given under 'bypass_ssl_verification'.");

    c.method("set_distributed_conf_dict", {"distributed_conf_dict"}, [](tc::Args& a) -> py::object {
        tc::check_dict(a[1], "distributed_conf_dict");
        set_entry(a[0], "distributed_conf_dict", a[1]);
        return py::none();
    }, "Stores the distributed-job settings dictionary itself under 'distributed_conf_dict'.");

    c.method("to_dict", {}, [](tc::Args& a) -> py::object { return tc::attr(a[0], kDictField); },
             "The parameter dictionary itself, not a copy.");
    c.build();
}

}  // namespace skyatlas
