// K8sConsoleClientFactory: console clients from a host address and
// credentials, from a region, or from the platform pod the code runs in.
#include "helmline.hpp"

namespace helmline {
namespace {

// Builds a K8sConfig from the login, a K8sRegion around it and the client around that; each class
// is looked up by name at the call, so a replaced one is used.
py::object create(py::handle host_url, py::handle refresh_token, py::handle email) {
    py::object conf = own("K8sConfig")(py::arg("host_url") = host_url, py::arg("refresh_token") = refresh_token,
                                       py::arg("email") = email);
    py::object region = own("K8sRegion")(conf);
    return own("K8sConsoleClient")(py::arg("region") = region);
}

py::object create_default() {
    py::object state = own("basestate_glbl");
    // A true is_local_k8s picks the internal address, otherwise the default one is taken; the
    // other address is not read.
    py::object host = tc::truthy(tc::attr(state, "is_local_k8s")) ? tc::attr(state, "internal_k8s_url")
                                                                  : tc::attr(state, "default_k8s_host_url");
    // Only None is tested here, and before the token is read, so a missing address is reported
    // ahead of a missing token.
    tc::host_assert(!host.is_none());
    py::object token = tc::attr(state, "refresh_token");
    if (token.is_none()) tc::raise(PyExc_SystemError, "Couldn't get refresh_token.");
    // Goes through the class attribute rather than the C++ function above, so a replaced create
    // takes effect and the argument types declared at registration apply.
    return tc::attr(own("K8sConsoleClientFactory"), "create")(
        py::arg("host_url") = host, py::arg("email") = tc::attr(state, "user_email"), py::arg("refresh_token") = token);
}

}  // namespace

void register_factory(py::module_& m) {
    tc::ClassBuilder c(m, "K8sConsoleClientFactory");
    c.doc("Makes K8sConsoleClient objects.");
    c.staticmethod("create", {{"host_url", tc::Str}, "refresh_token", {"email", tc::Str, py::str("")}}, create,
                   "A client for a new region of this console address and login; nothing is saved.");
    c.staticmethod("create_with_region", {"region"},
                   [](py::handle region) { return own("K8sConsoleClient")(py::arg("region") = region); },
                   "A client for `region`.");
    c.staticmethod("create_default", {}, create_default,
                   "A client for the console of the platform pod the code runs in.");
    c.build();
}

}  // namespace helmline
