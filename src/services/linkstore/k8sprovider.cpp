// K8sDefinedConnectionProvider: the provider of a cluster region. Its
// listing gathers the worker nodes' file connections (ready nodes first), the
// model service, the workflow, experiment and observability services and the
// data connections saved in the console; the other operations hand saved
// data connections to the console client and return its results unchanged.
// A console listing that fails leaves its section empty.
#include "linkstore.hpp"

namespace linkstore {
namespace {

// Lists what a cluster region offers as connections and passes the other operations on to the
// console client. k8s_list fills one list section by section, and k8s_wants decides whether a
// section runs. The service kinds differ only in names, so each ServiceSection row supplies those
// names and add_service_connections does the work for it. The initialiser sets region and _client,
// which later calls read; cloud_manager and logger are also read from self but are not set in this
// code.
struct ServiceSection {
    const char* member;        // DefinedConnectionType member
    const char* listing;       // console client operation
    const char* connection;    // connection class
    const char* key_prefix;
    const char* svc_key_name;  // keyword of the service's key
};

// The row order is the order of these sections in a full listing. The texts are looked up as
// Python names or passed as keywords at run time, so a misspelt one shows up only when its section
// is listed.
constexpr ServiceSection kServiceSections[] = {
    {"WORKFLOW", "get_workflow_services", "WorkflowsConnection", "Workflow Services/", "workflow_svc_key"},
    {"EXPERIMENT", "get_experiment_services", "ExperimentConnection", "Experiment Services/", "experiment_svc_key"},
    {"OBSERVABILITY", "get_observability_services", "ObservabilityConnection", "Observability Services/",
     "observability_svc_key"},
};

// None asks for every section; a given kind selects the section whose DefinedConnectionType member
// equals it.
bool k8s_wants(py::handle linkstore_type, const char* member) {
    return linkstore_type.is_none() || equal(linkstore_type, tc::attr(own("DefinedConnectionType"), member));
}

py::object client(py::handle self) { return tc::attr(self, "_client"); }

void k8s_init(py::handle self, py::handle region) {
    // Runs before the check of the region's kind, so the base initialiser also sees a region that
    // is then refused.
    tc::attr(own("DefinedConnectionProvider"), "__init__")(self, region);
    // checked also under -O: a provider of another region kind would send
    // its requests nowhere sensible
    int is_k8s = PyObject_IsInstance(region.ptr(), own("K8sRegion").ptr());
    // A negative result means that the check itself raised; that error is passed on and not
    // replaced by the AssertionError.
    if (is_k8s < 0) throw py::error_already_set();
    if (!is_k8s) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    self.attr("region") = region;
    // Comes after the check, so no console client is built for a refused region.
    self.attr("_client") = own("K8sConsoleClient")(region);
}

// The worker nodes' file connections: ready nodes first, each group in the
// node list's order.
void add_node_connections(py::handle self, py::list& out) {
    // There is no result flag to test here: an exception from the node list ends the whole
    // listing, and later sections are not reached.
    py::object nodes = tc::attr(tc::attr(self, "cloud_manager"), "get_node_list")(tc::attr(self, "region"));
    py::list ready;
    py::list waiting;
    // Splitting into two lists keeps the order within each group: A (not ready), B (ready), C (not
    // ready), D (ready) come out as B, D, A, C.
    for (py::handle node : nodes) {
        (tc::truthy(tc::attr(node, "ready")) ? ready : waiting).append(node);
    }
    py::object from_node = tc::attr(own("DefinedConnection"), "from_node");
    for (py::handle node : ready) out.append(from_node(node));
    for (py::handle node : waiting) out.append(from_node(node));
}

// One service section. A service without an address cannot be opened and
// is left out with a warning.
void add_service_connections(py::handle self, const ServiceSection& s, py::list& out) {
    auto [services, result] = tc::unpack2(tc::attr(client(self), s.listing)());
    // Absorbs only a failure that the client reports in its result; an exception from the call
    // still reaches the caller of k8s_list.
    if (!tc::truthy(tc::attr(result, "success"))) return;
    py::object make = own(s.connection);
    py::object region = tc::attr(self, "region");
    for (py::handle service : services) {
        py::object url = tc::attr(service, "url");
        py::object name = tc::attr(service, "name");
        // Covers both None and an empty address. Only this service is skipped; the loop goes on
        // with the next.
        if (url.is_none() || !tc::truthy(url)) {
            tc::log(tc::attr(self, "logger"), "warning",
                    py::str("Skipped {} service {}: it has no address").format(py::str(s.member).attr("lower")(), name));
            continue;
        }
        py::dict kw;
        kw["region"] = region;
        // A workflow service named "etl" gets the key "Workflow Services/etl", while the service's
        // own key travels separately under the keyword named in the row, here workflow_svc_key.
        kw["key"] = py::str(s.key_prefix) + tc::to_text(name);
        kw[py::str(s.svc_key_name)] = tc::attr(service, "key");
        kw["url"] = url;
        out.append(make(**kw));
    }
}

py::object k8s_list(py::handle self, py::handle linkstore_type) {
    py::list out;
    if (k8s_wants(linkstore_type, "WN_FILE")) add_node_connections(self, out);
    // Adds a single entry made from the region, with no listing to ask for and no result to test
    // first.
    if (k8s_wants(linkstore_type, "MODEL")) out.append(own("ModelsConnection")(tc::attr(self, "region")));
    for (const ServiceSection& s : kServiceSections) {
        if (k8s_wants(linkstore_type, s.member)) add_service_connections(self, s, out);
    }
    if (k8s_wants(linkstore_type, "DATA_CONNECTION")) {
        auto [connections, result] = tc::unpack2(tc::attr(client(self), "get_connections")());
        if (tc::truthy(tc::attr(result, "success"))) {
            // Saved connections go in as the client returned them, with no wrapping and no check
            // of an address.
            for (py::handle conn : connections) out.append(conn);
        }
    }
    return out;
}

py::object k8s_create(py::handle self, py::handle name, py::handle conn_conf, py::handle tree_path,
                      py::handle can_write) {
    // Everything is passed by keyword, so the client's parameter names must stay in step with
    // those written here, while their order may differ.
    return tc::attr(client(self), "create_connection")(py::arg("name") = name, py::arg("conn_conf") = conn_conf,
                                                       py::arg("tree_path") = tree_path,
                                                       py::arg("can_write") = can_write);
}

py::object k8s_update(py::handle self, py::handle conn_uuid, py::handle name, py::handle conn_conf,
                      py::handle tree_path, py::handle can_write) {
    return tc::attr(client(self), "update_connection")(py::arg("conn_uuid") = conn_uuid, py::arg("name") = name,
                                                       py::arg("conn_conf") = conn_conf,
                                                       py::arg("tree_path") = tree_path,
                                                       py::arg("can_write") = can_write);
}

}  // namespace

void register_k8s_provider(py::module_& m) {
    // The base class is read from the module at this point, so register_kinds, which provides
    // DefinedConnectionProvider, has to run before this function.
    tc::ClassBuilder c(m, "K8sDefinedConnectionProvider", py::make_tuple(m.attr("DefinedConnectionProvider")),
                       tc::abc_meta());
    c.doc("The connection provider of a cluster region: worker nodes' files, the console's services and the "
          "data connections saved in the console.");
    c.init({"region"}, k8s_init,
           "A provider of a K8sRegion (AssertionError otherwise) with its own console client; sends nothing.");
    c.method("get_conn_list", get_conn_list_params(), k8s_list,
             "The worker nodes' file connections (ready ones first), the models connection, the workflow, "
             "experiment and observability service connections and the saved data connections; a kind gives "
             "its one section. A console listing that fails leaves its section empty.");
    c.method("create", create_params(), k8s_create,
             "(new uuid or None, OPResult) of the console client's create_connection.");
    c.method("update", update_params(), k8s_update, "The OPResult of the console client's update_connection.");
    c.method("get_conn", uuid_params(),
             [](py::handle self, py::handle conn_uuid) {
                 return tc::attr(client(self), "get_connection_by_uuid")(conn_uuid);
             },
             "(connection or None, OPResult) of the console client's get_connection_by_uuid.");
    c.method("delete_conn", uuid_params(),
             [](py::handle self, py::handle conn_uuid) {
                 return tc::attr(client(self), "delete_connection")(conn_uuid);
             },
             "The OPResult of the console client's delete_connection.");
    c.build();
}

}  // namespace linkstore
