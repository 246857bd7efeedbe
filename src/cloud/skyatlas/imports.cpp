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

// `import <name>`
void import_module(py::module_& m, const char* name) { m.attr(name) = tc::module(name); }

}  // namespace

void import_dependencies(py::module_& m) {
    import_module(m, "base64");
    import_module(m, "os");
    tc::import_names(m, {{"datetime", "datetime"}});
    import_module(m, "hashlib");
    import_module(m, "threading");
    tc::import_names(m, {
        {"abc", "ABC"},
        {"abc", "abstractmethod"},
        {"copy", "copy"},
        {"enum", "Enum"},
        {"typing", "List"},
        {"typing", "Optional"},
        {"typing", "Union"},
        {"typing", "Tuple"},
        {"typing", "cast"},
        {"typing", "Any"},
        {"uuid", "uuid4"},
        {"uuid", "UUID"},
        {"tarvenacore.api_base", "WorkerFileConnConf"},
        {"tarvenacore.api_base", "ConnConf"},
        {"tarvenacore.api_base", "ConnConfFactory"},
        {"tarvenacore.api_k8s", "K8sConfig"},
        {"tarvenacore.conf_model", "DefinedConnectionConfiguration"},
        {"tarvenacore.basesettings", "basesettings_glbl"},
        {"tarvenacore.journaldesk", "LogManager"},
        {"tarvenacore.passdesk", "K8sTokenManager"},
        {"tarvenacore.util", "SSOError"},
        {"tarvenacore.socketwire", "SysCmd"},
    });
}

}  // namespace skyatlas
