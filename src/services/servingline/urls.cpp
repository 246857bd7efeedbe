// Model host addresses. The metadata address of a model version is always
// formed on the host URL the caller holds. Uploads from inside a pod of the
// same cluster go straight to the deployment's own model host service over
// plain HTTP (http://<prefix><deployment key>.<namespace>.svc.<domain>:8000);
// every other upload goes to the caller's host URL. Pieces are joined exactly
// as given: nothing is trimmed, escaped or normalised.
#include "servingline.hpp"

namespace servingline {
namespace {

// Each piece read from settings, state or a version passes through here before it is joined,
// because those attributes arrive as plain objects, while the string joins below need py::str.
py::str text(py::handle v) { return tc::to_text(v); }

void url_info_init(py::handle self, py::handle upload_url, py::handle model_url, py::handle in_cluster) {
    self.attr("upload_url") = upload_url;
    self.attr("model_url") = model_url;
    self.attr("in_cluster") = in_cluster;
}

py::object resolve_model_url(py::handle original_host_url, py::handle prefix, py::handle model_name,
                             py::handle version_info, py::handle get_meta) {
    py::str url = py::reinterpret_borrow<py::str>(original_host_url) + py::str("/") +
                  py::reinterpret_borrow<py::str>(prefix) + py::str("/") +
                  py::reinterpret_borrow<py::str>(model_name) + py::str("/");
    if (!version_info.is_none()) url = url + text(tc::attr(version_info, "version_tag")) + py::str("/");
    if (tc::truthy(get_meta)) url = url + py::str("?get_meta=true");
    return url;
}

// Whether the host URL names this cluster: its network location is one of the
// cluster's host names (exact text), or the URL holds "svc.<cluster domain>".
bool names_this_cluster(py::handle self, py::handle state, py::handle original_host_url) {
    // The network location keeps a port if the URL has one, so "h:8080" equals only a listed host
    // that is written with the same port.
    py::object netloc = tc::attr(tc::lookup("urllib.parse", "urlsplit")(original_host_url), "netloc");
    py::object hosts = tc::attr(state, "k8s_host_list");
    for (py::handle host : hosts) {
        if (netloc.equal(host)) return true;
    }
    py::object domain = py::str("svc.") + text(tc::attr(self, "cluster_domain"));
    int found = PySequence_Contains(original_host_url.ptr(), domain.ptr());
    // A negative answer means Python has already set an error; it has to be thrown here, or it
    // would pass for "not found" and stay pending.
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Returns the pair that resolve unpacks, the base URL and the in-cluster flag. Outside a pod the
// first test settles it and the host URL is not parsed at all.
py::object get_base_url(py::handle self, py::handle original_host_url, py::handle deployment_key) {
    py::object state = tc::attr(self, "basestate");
    if (!tc::truthy(tc::attr(state, "is_k8s")) || !names_this_cluster(self, state, original_host_url)) {
        return py::make_tuple(original_host_url, false);
    }
    py::str service = text(tc::attr(self, "model_host_service_prefix")) +
                      py::reinterpret_borrow<py::str>(deployment_key);
    py::str host = service + py::str(".") + text(tc::attr(state, "k8s_namespace")) + py::str(".svc.") +
                   text(tc::attr(self, "cluster_domain"));
    return py::make_tuple(py::str("http://") + host + py::str(":8000"), true);
}

// Both helper steps are called through self, so a subclass that overrides either one changes the
// result. version_info must not be None here, since its version_tag is read without a test.
py::object resolve(py::handle self, py::handle original_host_url, py::handle deployment_key, py::handle prefix,
                   py::handle model_name, py::handle version_info) {
    auto [base_url, in_cluster] = tc::unpack2(tc::attr(self, "_get_base_url")(
        py::arg("original_host_url") = original_host_url, py::arg("deployment_key") = deployment_key));
    py::object upload_url = text(base_url) + py::str("/") + py::reinterpret_borrow<py::str>(prefix) +
                            py::str("/") + py::reinterpret_borrow<py::str>(model_name) + py::str("/") +
                            text(tc::attr(version_info, "version_tag")) + py::str("/?upload_model=true");
    // Takes original_host_url, not base_url, so the metadata address stays on the caller's host
    // even when the upload goes to the in-cluster service.
    py::object model_url = tc::attr(self, "resolve_model_url")(
        py::arg("original_host_url") = original_host_url, py::arg("prefix") = prefix,
        py::arg("model_name") = model_name, py::arg("version_info") = version_info, py::arg("get_meta") = true);
    return own("ModelHostUrlInfo")(upload_url, model_url, in_cluster);
}

}  // namespace

void register_url_info(py::module_& m) {
    tc::ClassBuilder c(m, "ModelHostUrlInfo");
    c.doc("The addresses of one model version: where its files are posted (upload_url), where its "
          "metadata is read (model_url), and whether the upload goes to the in-cluster service.");
    c.init({{"upload_url", tc::Str}, {"model_url", tc::Str}, {"in_cluster", py::bool_(false)}}, url_info_init,
           "Stores the three values unchanged.");
    c.build();
}

void register_resolver(py::module_& m) {
    tc::ClassBuilder c(m, "ModelHostUrlResolver");
    c.doc("Forms the upload and metadata addresses of a model version; uploads from a pod of the same "
          "cluster go to the deployment's in-cluster model host service.");
    // The state object itself is kept on the class, and get_base_url reads is_k8s, the host list
    // and the namespace from it at each call. Both globals must already be on the module when this
    // function runs.
    c.attr("basestate", m.attr("basestate_glbl"));
    // Read once: the settings hold for the life of the process.
    py::object settings = m.attr("basesettings_glbl");
    c.attr("model_host_service_prefix", settings.attr("model_host__service_prefix"));
    c.attr("cluster_domain", settings.attr("model_host__cluster_domain"));
    c.staticmethod("resolve_model_url",
                   {{"original_host_url", tc::Str}, {"prefix", tc::Str}, {"model_name", tc::Str},
                    tc::opt("version_info"), {"get_meta", py::bool_(false)}},
                   resolve_model_url,
                   "original_host_url/prefix/model_name/[version_tag/][?get_meta=true], joined as given.");
    c.method("resolve",
             {{"original_host_url", tc::Str}, {"deployment_key", tc::Str}, {"prefix", tc::Str},
              {"model_name", tc::Str}, "version_info"},
             resolve,
             "The ModelHostUrlInfo of a model version: the upload address on the base URL, the metadata "
             "address on original_host_url.");
    c.method("_get_base_url", {{"original_host_url", tc::Str}, {"deployment_key", tc::Str}}, get_base_url,
             "(base URL, in-cluster flag): the deployment's in-cluster service address when the code runs in "
             "a pod and the host belongs to this cluster, else original_host_url unchanged.");
    c.build();
}

}  // namespace servingline
