// Model prefixes and deployments of a region, model deployment from a local
// folder, and model API session tokens.
#include "zonekeeper.hpp"

#include "addresses.hpp"
#include "modeldeploy.hpp"

namespace zonekeeper {
namespace {

// The port the model host services of a cluster listen on.
constexpr int kModelHostPort = 8000;

// A reload whose time is taken before the console is asked; a refused
// listing is logged and keeps the previous list.
void reload_records(py::handle self, const char* start, const char* field, const char* listing, const char* failure) {
    tc::log(region_logger(), "debug", start);
    self.attr((std::string(field) + "_last_loaded").c_str()) = now();
    auto [records, result] = tc::unpack2(tc::attr(console(self), listing)());
    if (tc::truthy(tc::attr(result, "success"))) {
        self.attr(field) = own("TrvList")(records);
    } else {
        tc::log(region_logger(), "error", py::str(failure) + tc::to_text(tc::attr(result, "msgs")));
    }
}

void reload_prefixes(py::handle self) {
    reload_records(self, "Reloading model prefixes...", "_Region__model_prefix_list", "get_model_prefixes",
                   "Could not load model prefixes: ");
}

void reload_deployments(py::handle self) {
    reload_records(self, "Reloading model deployments...", "_Region__model_deployment_list", "get_model_deployments",
                   "Could not load model deployment: ");
}

void deploy_model(py::handle self, py::handle deployment_key, py::handle prefix, py::handle model_name,
                  py::handle model_dir) {
    tc::deploy_model_version(console(self), own("ModelHostClient"), deployment_key, prefix, model_name, model_dir,
                             region_logger());
}

// (scheme, host, port) of an address as the one host rule reads it
// (tc::origin_of: the host compared by tc::host_name_key, so a trailing ".",
// case, either form of an IDN name and the long form of an IPv6 address
// name one host; the port filled in from the scheme); None when it is no
// plain http or https address: an address holding a backslash, a blank or a
// control character, user information before its host, or a port that is
// not a number. (Such texts are read differently by different parsers, so
// none of them is trusted.)
py::object origin_of(py::handle url) {
    py::str text = tc::to_text(url);
    Py_ssize_t n = tc::chars(text).length;
    int kind = tc::chars(text).kind;
    const void* data = tc::chars(text).data;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x21 || c == 0x7f || c == '\\') return py::none();
    }
    py::object origin;
    try {
        origin = tc::origin_of(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
    py::object scheme = origin[py::int_(0)], host = origin[py::int_(1)];
    if (!scheme.equal(py::str("https")) && !scheme.equal(py::str("http"))) return py::none();
    py::str netloc = tc::to_text(tc::attr(tc::lookup("urllib.parse", "urlsplit")(text), "netloc"));
    if (netloc.contains(py::str("@")) || host.is_none() || !tc::truthy(host)) return py::none();
    return origin;
}

// The refresh token authenticates the metadata read: it goes only to this
// region's own console (same scheme, host and port) or to a model host
// service of this cluster (its in-cluster name, on the model hosts' port).
void require_own_host(py::handle self, py::handle api_url) {
    py::object origin = origin_of(api_url);
    bool known = false;
    if (!origin.is_none()) {
        py::object own_origin = origin_of(tc::attr(self, "url"));
        known = !own_origin.is_none() && origin.equal(own_origin);
    }
    if (!known && !origin.is_none()) {
        py::object settings = own("basesettings_glbl");
        py::str name = py::object(origin[py::int_(1)]);
        py::str service = tc::lower(tc::to_text(tc::attr(settings, "model_host__service_prefix")));
        py::str domain = py::str(".svc.") + tc::lower(tc::to_text(tc::attr(settings, "model_host__cluster_domain")));
        known = tc::truthy(service) && tc::truthy(name.attr("startswith")(service)) &&
                tc::truthy(name.attr("endswith")(domain)) && py::object(origin[py::int_(2)]).equal(py::int_(kModelHostPort));
    }
    if (!known) {
        py::object shown = origin.is_none() ? py::object(py::str("an address that is no plain http(s) address"))
                                            : py::object(py::str("{}://{}:{}").format(origin[py::int_(0)],
                                                                                   origin[py::int_(1)],
                                                                                   origin[py::int_(2)]));
        tc::raise(PyExc_ValueError, py::str("The model API address must be on this region's host or a model host "
                                            "of its cluster; not sending the region's token to: ") +
                                        shown);
    }
}

py::object session_token(py::handle self, py::handle api_url, py::handle for_upload) {
    require_own_host(self, api_url);
    py::tuple read = own("ModelHostClient")().attr("get_model_config")(
        py::arg("host_url") = tc::attr(self, "url"), py::arg("token") = tc::attr(self, "refresh_token"),
        py::arg("model_api_url") = api_url);
    py::object meta = read[0];
    py::object model_id = meta.is_none() ? py::none() : tc::attr(meta, "model_id");
    if (model_id.is_none() || !tc::truthy(model_id)) {
        tc::raise(PyExc_ValueError,
                  "Could not locate model id to get api access token. Please retry, or explicitly provide an API "
                  "access token");
    }
    auto [token, result] = tc::unpack2(
        tc::attr(console(self), "get_model_token")(py::arg("model_id") = model_id, py::arg("upload") = for_upload));
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::log(region_logger(), "error",
                py::str("Could not get model api session token.\n") + tc::to_text(tc::attr(result, "msgs")));
    }
    return token;
}

}  // namespace

void add_models(tc::ClassBuilder& c) {
    c.method("reload_model_prefix_list", {}, reload_prefixes, "Reloads the region's model prefixes from the console.");
    c.method("reload_model_deployment_list", {}, reload_deployments,
             "Reloads the region's model deployments from the console.");
    c.method("deploy_model",
             {{"deployment_key", tc::Str}, {"prefix", tc::Str}, {"model_name", tc::Str}, tc::opt("model_dir")},
             deploy_model,
             "Deploys a ML model to this region.\n"
             ":param deployment_key: Deployment key, as defined by your admin\n"
             ":param prefix: Model prefix\n"
             ":param model_name: Model name\n"
             ":param model_dir: Model files directory, or None for current dir");
    c.method("get_model_api_session_token", {{"api_url", tc::Str}, {"for_upload", py::bool_(false)}}, session_token,
             "A session token of the console for the model served at api_url (for calling it, or for uploading "
             "a version with for_upload), or None when the console refuses.");
}

}  // namespace zonekeeper
