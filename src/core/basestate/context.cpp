// CoreContext: facts about where the code runs, taken from the process
// environment and one marker file.
//
// Four facts are fixed when the shared instance is made (is_k8s, is_container,
// k8s_host_list, refresh_token); every other property reads the environment
// again on each access, so it follows later changes of os.environ.
#include "basestate.hpp"

namespace basestate {
namespace {

// Deployment settings of this package.
// Host name (or part of it) that marks a cluster installed on a developer's machine.
constexpr const char* kLocalDevK8sHost = "localhost";
// Address used when the pod does not name its user; its local part is the
// user-name fallback.
constexpr const char* kDefaultUserEmail = "tarvena_ai@tarvena.ai";
// DNS suffix of services inside the cluster.
constexpr const char* kInternalServiceDomain = "svc.cluster.local";
// Equals the local part of kDefaultUserEmail, so username gives the same name whether it splits
// the default address or ends in its catch block; change the two together.
constexpr const char* kUsernameFallback = "tarvena_ai";
constexpr const char* kEc2Marker = "/home/ubuntu/.tarvena/is_ec2";

py::object environ() { return tc::module("os").attr("environ"); }

// Tests presence only: a variable set to the empty string counts as there.
bool env_has(const char* name) { return environ().contains(py::str(name)); }

// The variable's value, or None when it is absent.
py::object env_get(const char* name) { return environ().attr("get")(py::str(name)); }

// The default replaces an absent variable only; one set to the empty string comes back as "".
py::object env_get(const char* name, const char* def) {
    return environ().attr("get")(py::str(name), py::str(def));
}

// TRV_DISTRIBUTED_CONF: Base64 (RFC 4648, strict) -> UTF-8 -> JSON; an object
// or null.
py::object distributed_conf_dict(py::handle) {
    py::object raw = env_get("TRV_DISTRIBUTED_CONF");
    // An absent and an empty variable both mean that there is no distributed job, so neither
    // reaches the decoder.
    if (raw.is_none() || !tc::truthy(raw)) return py::none();
    // With validate on, b64decode raises on characters outside the Base64 alphabet instead of
    // dropping them.
    py::object decoded = tc::module("base64").attr("b64decode")(raw, py::arg("validate") = true);
    py::object text = decoded.attr("decode")("utf-8");
    py::object value = tc::json_loads(text);
    // JSON null passes as None, the same answer as an absent variable, while {} passes as a
    // dictionary and so makes distributed_worker true.
    if (value.is_none() || PyDict_Check(value.ptr())) return value;
    tc::raise(PyExc_TypeError, std::string("TRV_DISTRIBUTED_CONF must hold a JSON object or null, got ") +
                                   Py_TYPE(value.ptr())->tp_name);
}

// The facts fixed for the life of the process.
void init(py::handle self) {
    self.attr("is_k8s") = py::bool_(self.attr("_is_k8s")());
    self.attr("is_container") = py::bool_(self.attr("_is_container")());
    // Both attributes must exist before the update methods run: the first of those appends to the
    // list in place, and the second leaves the token untouched when its variable is absent, so
    // None stays as the value.
    self.attr("k8s_host_list") = py::list();
    self.attr("refresh_token") = py::none();
    self.attr("_update_k8s_hosts_list")();
    self.attr("_update_refresh_token")();
}

py::object is_k8s() { return py::bool_(env_has("KUBERNETES_SERVICE_HOST")); }

py::object is_container() {
    // One name is enough, whatever its value: CONTAINER=0 still gives true. The lower-case and
    // upper-case spellings are separate entries.
    for (const char* name : {"CONTAINER_RUNNING", "container", "CONTAINER"}) {
        if (env_has(name)) return py::bool_(true);
    }
    return py::bool_(false);
}

// Appends the host names of TRV_K8S_HOSTS, lower-cased and trimmed.
void update_k8s_hosts_list(py::handle self) {
    py::object value = env_get("TRV_K8S_HOSTS");
    if (value.is_none()) return;
    // This is the instance's own list, not a copy, so the appends below show in k8s_host_list. A
    // further call adds the names again rather than starting afresh.
    py::list hosts = self.attr("k8s_host_list");
    for (py::handle piece : value.attr("split")(",")) {
        py::object host = tc::lower(piece).attr("strip")();
        // Drops pieces that are blank after trimming: " Alpha, ,beta," gives "alpha" and "beta".
        // Order and duplicates are kept, and the order matters because default_k8s_host_url takes
        // the first.
        if (tc::truthy(host)) hosts.append(host);
    }
}

void update_refresh_token(py::handle self) {
    // When the variable is absent, the attribute keeps what it held before.
    if (env_has("TRV_API_TOKEN")) self.attr("refresh_token") = tc::to_text(env_get("TRV_API_TOKEN"));
}

py::object url_prefix(py::handle self) {
    if (!tc::truthy(self.attr("is_k8s"))) return py::str("/");
    py::object id = self.attr("k8s_worker_node_instance_id");
    // Inside a pod the prefix cannot be formed without an instance id, so None must not get past
    // this point. An id of "n7" gives "/wn/n7/".
    tc::host_assert(!id.is_none());
    return py::str("/wn/") + id + py::str("/");
}

py::object is_local_k8s(py::handle self) {
    if (!tc::truthy(self.attr("is_k8s"))) return py::bool_(false);
    py::str needle(kLocalDevK8sHost);
    for (py::handle host : self.attr("k8s_host_list")) {
        // A substring test on names already lower-cased by _update_k8s_hosts_list, so
        // "localhost:8080" matches as well as the bare name. One match among the hosts settles it.
        if (host.contains(needle)) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object is_local_container(py::handle self) {
    // A pod is excluded even when a container variable is set, so this and is_local_k8s are never
    // true together for the same is_k8s value.
    return py::bool_(tc::truthy(self.attr("is_container")) && !tc::truthy(self.attr("is_k8s")));
}

py::object is_ec2_ami(py::handle) { return py::bool_(tc::lookup("os.path", "exists")(py::str(kEc2Marker))); }

py::object primary_network_protocol(py::handle) { return env_get("TRV_PRIMARY_PROTOCOL", "https"); }

py::object default_k8s_host_url(py::handle self) {
    // Outside a pod the answer is None whatever the host list holds; inside one, an empty list is
    // an error instead, so callers must expect both.
    if (!tc::truthy(self.attr("is_k8s"))) return py::none();
    py::object protocol = self.attr("primary_network_protocol");
    py::list hosts = self.attr("k8s_host_list");
    if (hosts.empty()) {
        tc::raise(PyExc_IndexError, "No cluster host is known: TRV_K8S_HOSTS is absent or holds no host name");
    }
    // is_k8s and the host come from the instance, but the protocol is read anew, so a changed
    // TRV_PRIMARY_PROTOCOL shows in the next access.
    return py::str("{}://{}").format(protocol, hosts[0]);
}

py::object internal_k8s_url(py::handle self) {
    // The namespace fills the first placeholder and the cluster domain the second. There is no
    // is_k8s check, so a text is returned outside a pod too.
    return py::str("http://trv-svc-console.{}.{}:8000").format(self.attr("k8s_namespace"), kInternalServiceDomain);
}

py::object user_email(py::handle) { return env_get("TRV_USER_EMAIL", kDefaultUserEmail); }

// TRV_USERNAME, else the local part of user_email; the fallback name when
// either cannot be read.
py::object username(py::handle self) {
    try {
        py::object name = env_get("TRV_USERNAME");
        // An empty TRV_USERNAME is treated like an absent one and falls through to the e-mail
        // address.
        if (!name.is_none() && tc::truthy(name)) return name;
        py::object email = self.attr("user_email");
        // "ann@host" gives "ann"; an address without "@" is returned whole, since split then
        // yields a single piece.
        return email.attr("split")("@")[py::int_(0)];
    } catch (py::error_already_set& e) {
        // Errors that must_propagate picks out go on to the caller; the others are reported on
        // stderr and answered with the fallback name.
        if (tc::must_propagate(e)) throw;
        tc::print_stderr(py::make_tuple(py::str("Could not get username. ") + py::str(e.value())));
        return py::str(kUsernameFallback);
    }
}

py::object k8s_worker_node_instance_id(py::handle) { return env_get("K8S_WORKER_NODE_INSTANCE_ID"); }
py::object k8s_namespace(py::handle) { return env_get("TRV_NAMESPACE", "trv-ns"); }

py::object distributed_worker(py::handle self) {
    // Goes through the property, so each access decodes the variable again and a malformed value
    // raises here as well.
    return py::bool_(!self.attr("distributed_conf_dict").is_none());
}

py::object is_worker(py::handle self) { return py::bool_(!self.attr("k8s_worker_node_instance_id").is_none()); }

}  // namespace

void register_context(py::module_& m) {
    tc::ClassBuilder c(m, "CoreContext");
    c.init({}, init, "Reads the facts that stay fixed for the life of the process.");
    c.staticmethod("_is_k8s", {}, is_k8s, "Whether the code runs in a pod of a Kubernetes cluster.");
    c.staticmethod("_is_container", {}, is_container, "Whether the code runs inside a container.");
    c.method("_update_k8s_hosts_list", {}, update_k8s_hosts_list,
             "Appends the cluster host names of TRV_K8S_HOSTS, lower-cased and trimmed.");
    c.method("_update_refresh_token", {}, update_refresh_token,
             "Takes the console refresh token of the pod's user from TRV_API_TOKEN.");
    c.property("url_prefix", url_prefix, nullptr,
               "Path prefix of this worker under the cluster's address ('/' outside a pod).");
    c.property("is_local_k8s", is_local_k8s, nullptr,
               "Whether the pod belongs to a cluster installed on a developer's machine.");
    c.property("is_local_container", is_local_container, nullptr,
               "Whether the code runs in the local worker container.");
    c.property("is_ec2_ami", is_ec2_ami, nullptr, "Whether the code runs on the platform's EC2 machine image.");
    c.property("primary_network_protocol", primary_network_protocol, nullptr,
               "Protocol of the cluster's public address (TRV_PRIMARY_PROTOCOL, default 'https').");
    c.property("default_k8s_host_url", default_k8s_host_url, nullptr,
               "Public address of the cluster console (first host of the list); None outside a pod.");
    c.property("internal_k8s_url", internal_k8s_url, nullptr, "In-cluster address of the console service.");
    c.property("user_email", user_email, nullptr,
               "E-mail address of the user (TRV_USER_EMAIL, or the default address).");
    c.property("username", username, nullptr, "Name of the user (TRV_USERNAME, else the local part of user_email).");
    c.property("k8s_worker_node_instance_id", k8s_worker_node_instance_id, nullptr,
               "Instance id of the worker the code runs on, or None.");
    c.property("k8s_namespace", k8s_namespace, nullptr, "Namespace of the pod (TRV_NAMESPACE, default 'trv-ns').");
    c.property("distributed_conf_dict", distributed_conf_dict, nullptr,
               "Settings of the distributed job this worker belongs to (decoded on each access), or None.");
    c.property("distributed_worker", distributed_worker, nullptr, "Whether the worker belongs to a distributed job.");
    c.property("is_worker", is_worker, nullptr, "Whether the code runs on a worker of the platform.");
    py::object cls = c.build();
    // Making the instance runs init, so TRV_K8S_HOSTS and TRV_API_TOKEN must be set before this
    // module is loaded to reach basestate_glbl. It comes after build because init calls the
    // methods registered above.
    m.attr("basestate_glbl") = cls();
}

}  // namespace basestate
