// DefinedConnectionProviderFactory: the connection provider that serves a
// region, a new one on every call.
#include "linkstore.hpp"

namespace linkstore {
namespace {

// Picks a connection provider by the Python class of the region. is_a finds the class by name
// through own() and rethrows an error raised by the instance check itself, so a failed check is
// not taken for a mismatch. get_provider tests K8sRegion first, then the two kinds that share the
// local provider.
bool is_a(py::handle value, const char* cls) {
    int r = PyObject_IsInstance(value.ptr(), own(cls).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object get_provider(py::handle region) {
    if (is_a(region, "K8sRegion")) return own("K8sDefinedConnectionProvider")(region);
    if (is_a(region, "AWSRegion") || is_a(region, "LocalContainerRegion")) {
        return own("LocalSavedDefinedConnectionProvider")(region);
    }
    // A region that matches no class, None included, ends here; the message shows its type, not
    // its value.
    tc::raise(PyExc_NotImplementedError, py::str("Unable to create DefinedConnectionProvider for region type: ") +
                                             py::str(py::type::handle_of(region)));
}

}  // namespace

void register_factory(py::module_& m) {
    tc::ClassBuilder c(m, "DefinedConnectionProviderFactory");
    c.doc("Picks the connection provider of a region.");
    c.staticmethod("get_linkstore_provider", {"region"}, get_provider,
                   "A new K8sDefinedConnectionProvider for a K8sRegion, a new LocalSavedDefinedConnectionProvider "
                   "for an AWSRegion or a LocalContainerRegion; NotImplementedError for any other region.");
    c.build();
}

}  // namespace linkstore
