// The imports of the cloud model, in the order they run at load: standard
// modules first, then the package's own modules. Each imported name becomes a
// module attribute, as the corresponding `import` / `from ... import` would
// make it. A missing module or name fails the load with ImportError.
//
// The operations look their collaborators up again at call time (through
// tc::lookup), so these bindings serve callers that read them from here and
// tests that replace them.
#include "skyatlas.hpp"

namespace skyatlas {
namespace {

struct FromImport {
    const char* module;
    std::vector<const char*> names;  // empty: bind the module itself
};

// A strong reference: the module lives until the process ends; a load that
// failed and is tried again replaces it.
PyObject* g_module = nullptr;

}  // namespace

py::handle this_module() { return g_module; }

void import_dependencies(py::module_& m) {
    Py_INCREF(m.ptr());
    Py_XSETREF(g_module, m.ptr());
    const FromImport imports[] = {
        {"base64", {}},
        {"os", {}},
        {"datetime", {"datetime"}},
        {"hashlib", {}},
        {"threading", {}},
        {"abc", {"ABC", "abstractmethod"}},
        {"copy", {"copy"}},
        {"enum", {"Enum"}},
        {"typing", {"List", "Optional", "Union", "Tuple", "cast", "Any"}},
        {"uuid", {"uuid4", "UUID"}},
        {"tarvenacore.api_base", {"WorkerFileConnConf", "ConnConf", "ConnConfFactory"}},
        {"tarvenacore.api_k8s", {"K8sConfig"}},
        {"tarvenacore.conf_model", {"DefinedConnectionConfiguration"}},
        {"tarvenacore.basesettings", {"basesettings_glbl"}},
        {"tarvenacore.journaldesk", {"LogManager"}},
        {"tarvenacore.passdesk", {"K8sTokenManager"}},
        {"tarvenacore.util", {"SSOError"}},
        {"tarvenacore.socketwire", {"SysCmd"}},
    };
    for (const FromImport& imp : imports) {
        if (imp.names.empty()) {
            m.attr(imp.module) = tc::module(imp.module);
            continue;
        }
        for (const char* name : imp.names) m.attr(name) = tc::import_from(imp.module, name);
    }
}

}  // namespace skyatlas
