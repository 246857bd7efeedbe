// The AWS IAM manager's construction and its two SDK clients, made from its
// credentials in its region with the proxy and TLS settings of the shared
// core settings.
#include "identdesk.hpp"

#include "cloudcalls.hpp"

namespace identdesk {

namespace {

// Shared by both client makers; service is the SDK's service name, "iam" or "sts". It reads
// basesettings, region and auth through self, so all three must be set before it runs.
py::object clients_make(py::handle self, const char* service) {
    py::object settings = tc::attr(self, "basesettings");
    // The setting is a bypass switch, so it is inverted: a true setting gives verify=False.
    bool verify = !tc::truthy(tc::attr(settings, "network__bypass_ssl_verification"));
    // Stays None without a proxy, which leaves the SDK on its default configuration.
    py::object config = py::none();
    if (tc::truthy(tc::attr(settings, "proxy_enabled"))) {
        // The pair is read by position: the http proxy first, the https proxy second.
        py::tuple pair = tc::attr(settings, "get_proxy_conf_tuple")();
        py::dict proxies;
        proxies["http"] = pair[0];
        proxies["https"] = pair[1];
        config = tc::lookup("botocore.config", "Config")(py::arg("proxies") = proxies);
    }
    py::dict kw;
    kw["region_name"] = tc::attr(tc::attr(self, "region"), "name");
    kw["config"] = config;
    kw["verify"] = py::bool_(verify);
    return tc::aws_client(tc::attr(self, "_create_session")(), service, kw);
}

}  // namespace

void aws_init(py::handle self, py::handle region, py::handle auth) {
    // Runs first because the client makers below need region and auth, which this function does
    // not set itself.
    tc::lookup("tarvenacore.identdesk", "IAMManager").attr("__init__")(self, region, auth);
    py::object aws_auth = tc::lookup("tarvenacore.skyatlas", "AWSCloudAuth");
    // PyObject_IsInstance gives -1 on an error, so comparing with 1 accepts only a definite yes.
    tc::host_assert(PyObject_IsInstance(auth.ptr(), aws_auth.ptr()) == 1);
    // Has to precede the two client calls, which read the proxy and TLS settings from it.
    self.attr("basesettings") = tc::lookup("tarvenacore.basesettings", "basesettings_glbl");
    self.attr("iam_client") = tc::attr(self, "_get_iam_client")();
    self.attr("sts_client") = tc::attr(self, "_get_sts_client")();
}

py::object get_iam_client(py::handle self) { return clients_make(self, "iam"); }

py::object get_sts_client(py::handle self) { return clients_make(self, "sts"); }

py::object create_session(py::handle self) {
    return tc::aws_session_of(tc::attr(self, "auth"));
}

}  // namespace identdesk
