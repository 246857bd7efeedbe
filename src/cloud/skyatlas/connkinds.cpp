// DefinedConnection and its kinds: the entries of a region's data-source tree.
//
// A plain DefinedConnection is a saved (or console) data connection; each kind
// fixes its identifier, key and one kind test. The service kinds of a cluster
// region derive their identifier from the region's identity text and the key
// (MD5 read bit for bit as a UUID), so the same service has the same uuid in
// every run and on every machine, without anything being stored.
#include "skyatlas.hpp"

namespace skyatlas {
namespace {

constexpr const char* kNoOwner = "?@?.?";
constexpr const char* kLocalFilesUuid = "11111111-1111-1111-1111-111111111111";

const char* const kKindTests[] = {"is_model_connection",         "is_workflow_connection",
                                  "is_experiment_connection",    "is_observability_connection",
                                  "is_worker_node",              "is_local_files"};

py::object defined_connection() { return tc::lookup(kModule, "DefinedConnection"); }

// DefinedConnection.__init__(self, **kwargs): the base part of a kind.
void init_base(py::handle self, py::dict kwargs) {
    py::object init = tc::attr(defined_connection(), "__init__");
    PyObject* r = PyObject_Call(init.ptr(), py::make_tuple(self).ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// The identifier of a service connection: the MD5 digest of the UTF-8 text
// region.hash_text + suffix, read as a UUID, in canonical text form.
py::object service_uuid(py::handle region, py::object suffix) {
    py::object text = tc::attr(region, "hash_text") + suffix;
    if (!PyUnicode_Check(text.ptr())) {
        tc::raise(PyExc_TypeError, "the region's hash_text must be text");
    }
    return tc::to_text(tc::md5_uuid(std::string(tc::utf8(text))));
}

// `key` split at its last "/": (tree path with its closing "/" or None, name).
std::pair<py::object, py::object> split_key(py::handle key) {
    py::tuple parts = tc::attr(key, "rpartition")(py::str("/"));
    py::object name = parts[2];
    if (PyObject_Length(parts[1].ptr()) == 0) return {py::none(), name};
    return {parts[0] + parts[1], name};
}

// ---- DefinedConnection ------------------------------------------------------

void connection_init(py::handle self, py::handle uuid, py::handle key, py::handle region, py::handle conn_conf,
                     py::handle node_instance_id, py::handle can_write, py::handle editable, py::handle ready,
                     py::handle owner_email) {
    self.attr("uuid") = uuid;
    self.attr("conn_conf") = conn_conf;
    self.attr("key") = key;
    self.attr("region") = region;
    self.attr("node_instance_id") = node_instance_id;
    self.attr("can_write") = can_write;
    self.attr("editable") = editable;
    self.attr("ready") = ready;
    self.attr("owner_email") = owner_email;
    tc::host_assert(!region.is_none(), "You must provide region for DefinedConnection");
    if (tc::truthy(tc::attr(self, "is_worker_node"))) {
        tc::host_assert(!node_instance_id.is_none(), "Worker Node Connections must have node_instance_id");
    }
}

py::object has_conn_conf(py::handle self) { return py::bool_(!tc::attr(self, "conn_conf").is_none()); }


py::object from_node(py::handle node) {
    py::object conf = tc::lookup(kModule, "WorkerFileConnConf")();
    return tc::lookup(kModule, "WorkerFileConnection")(py::arg("conn_conf") = conf, py::arg("node") = node);
}

py::object from_linkstore_conf(py::handle stored) {
    py::object conn_conf = tc::lookup(kModule, "ConnConfFactory").attr("create_or_get")(tc::attr(stored, "conn_conf"));
    py::object region = tc::lookup(kModule, "CloudRegions")
                            .attr("find")(tc::attr(stored, "cloud"), tc::attr(stored, "region_name"));
    return defined_connection()(
        py::arg("uuid") = tc::attr(stored, "uuid"), py::arg("key") = tc::attr(stored, "key"),
        py::arg("region") = region, py::arg("conn_conf") = conn_conf,
        py::arg("can_write") = tc::attr(stored, "can_write"), py::arg("editable") = true,
        py::arg("ready") = true, py::arg("owner_email") = tc::attr(stored, "owner_email"));
}

py::object to_linkstore_conf(py::handle self) {
    py::object conn_conf = tc::attr(self, "conn_conf");
    tc::host_assert(!conn_conf.is_none());
    py::object region = tc::attr(self, "region");
    return tc::lookup(kModule, "DefinedConnectionConfiguration")(
        py::arg("uuid") = tc::attr(self, "uuid"), py::arg("conn_conf") = conn_conf,
        py::arg("key") = tc::attr(self, "key"), py::arg("cloud") = tc::attr(region, "cloud"),
        py::arg("region_name") = tc::attr(region, "name"), py::arg("can_write") = tc::attr(self, "can_write"),
        py::arg("owner_email") = tc::attr(self, "owner_email"));
}

py::object friendly_desc(py::handle self) {
    return tc::to_text(tc::attr(tc::attr(self, "region"), "long_name")) + py::str(" / ") +
           tc::to_text(tc::attr(self, "key"));
}

py::object key_name(py::handle self) { return split_key(tc::attr(self, "key")).second; }

py::object tree_path(py::handle self) { return split_key(tc::attr(self, "key")).first; }

void register_connection_base(py::module_& m) {
    tc::ClassBuilder c(m, "DefinedConnection");
    c.init({{"uuid", tc::Str}, {"key", tc::Str}, "region", tc::opt("conn_conf"), tc::opt("node_instance_id", tc::Str),
            tc::Param("can_write", py::bool_(true)), tc::Param("editable", py::bool_(false)),
            tc::Param("ready", py::bool_(true)), tc::Param("owner_email", tc::Str, py::str(kNoOwner))},
           connection_init, "One entry of a region's connection tree.");
    c.property("has_conn_conf", has_conn_conf, nullptr, "Whether connection settings are set.");
    for (const char* test : kKindTests) {
        c.property(test, tc::answer_false<1>, nullptr, "Kind test; false for a plain connection.");
    }
    c.staticmethod("from_node", {"node"}, from_node, "The worker-files connection of a node.");
    c.staticmethod("from_linkstore_conf", {"linkstore_conf"}, from_linkstore_conf,
                   "A plain connection rebuilt from its saved record (editable and ready, no node).");
    c.method("to_linkstore_conf", {}, to_linkstore_conf,
             "The saved record of this connection; it must have connection settings.");
    c.property("friendly_desc", friendly_desc, nullptr, "The region's long name, ' / ' and the key.");
    c.property("name", key_name, nullptr, "The last '/'-separated level of the key.");
    c.property("tree_path", tree_path, nullptr,
               "The key without its name (closing '/' kept), or None when the key is one level.");
    c.build();
}

// ---- LocalFileConnection, WorkerFileConnection ------------------------------

void local_files_init(py::handle self, py::handle conn_conf) {
    py::dict kw;
    kw["uuid"] = py::str(kLocalFilesUuid);
    kw["key"] = py::str("Local Files");
    kw["region"] = tc::lookup(kModule, "CloudRegions").attr("get_local_region")();
    kw["conn_conf"] = conn_conf;
    init_base(self, kw);
}

void worker_files_init(py::handle self, py::handle conn_conf, py::handle node) {
    tc::host_assert(!node.is_none(), "Node can not be None for a WorkerFileConnection");
    py::object ready = tc::attr(node, "ready");
    py::object key = tc::to_text(tc::attr(node, "name"));
    if (tc::truthy(ready)) {
        key = key + py::str(" Files");
    } else {
        key = key + py::str(" - ") + tc::to_text(tc::attr(tc::attr(node, "state"), "display_title"));
    }
    py::dict kw;
    kw["uuid"] = tc::attr(node, "uuid");
    kw["key"] = key;
    kw["region"] = tc::attr(node, "region");
    kw["conn_conf"] = conn_conf;
    kw["node_instance_id"] = tc::attr(node, "instance_id");
    kw["can_write"] = py::bool_(true);
    kw["ready"] = ready;
    init_base(self, kw);
}

void register_local_and_worker(py::module_& m, py::object base) {
    tc::ClassBuilder local(m, "LocalFileConnection", py::make_tuple(base));
    local.init({"conn_conf"}, local_files_init, "The local files connection around its settings.");
    local.property("is_local_files", tc::answer_true<1>, nullptr, "Kind test; true.");
    local.build();

    tc::ClassBuilder worker(m, "WorkerFileConnection", py::make_tuple(base));
    worker.init({"conn_conf", "node"}, worker_files_init, "The connection of a worker node's own files.");
    worker.property("is_worker_node", tc::answer_true<1>, nullptr, "Kind test; true.");
    worker.build();
}

// ---- ModelsConnection and the service kinds ---------------------------------

void models_init(py::handle self, py::handle region) {
    py::dict kw;
    kw["uuid"] = tc::attr(self, "_create_uuid")(region);
    kw["key"] = py::str("Models");
    kw["region"] = region;
    init_base(self, kw);
}

py::object models_uuid(py::handle region) { return service_uuid(region, py::str("-models")); }

void register_models(py::module_& m, py::object base) {
    tc::ClassBuilder c(m, "ModelsConnection", py::make_tuple(base));
    c.init({"region"}, models_init, "The model service connection of a cluster region.");
    c.property("is_model_connection", tc::answer_true<1>, nullptr, "Kind test; true.");
    c.staticmethod("_create_uuid", {"region"}, models_uuid, "MD5 of the region's hash_text and '-models', as UUID text.");
    c.build();
}

// The workflow, experiment and observability kinds differ only in names.
struct ServiceKind {
    const char* cls;
    const char* kind_test;
    const char* svc_key;
    const char* infix;
    const char* doc;
};

void service_init(const ServiceKind& k, py::handle self, py::handle region, py::handle key, py::handle svc_key,
                  py::handle url) {
    py::dict kw;
    kw["uuid"] = tc::attr(self, "_create_uuid")(region, key);
    kw["key"] = key;
    kw["region"] = region;
    init_base(self, kw);
    if (PyObject_SetAttrString(self.ptr(), k.svc_key, svc_key.ptr()) < 0) throw py::error_already_set();
    self.attr("url") = url;
}

py::object service_kind_uuid(const ServiceKind& k, py::handle region, py::handle key) {
    return service_uuid(region, py::str(k.infix) + py::reinterpret_borrow<py::object>(key));
}

void register_service(py::module_& m, py::object base, const ServiceKind& k) {
    tc::ClassBuilder c(m, k.cls, py::make_tuple(base));
    c.init({"region", {"key", tc::Str}, {k.svc_key, tc::Str}, {"url", tc::Str}},
           [k](py::handle self, py::handle region, py::handle key, py::handle svc_key, py::handle url) {
               service_init(k, self, region, key, svc_key, url);
           },
           k.doc);
    c.property(k.kind_test, tc::answer_true<1>, nullptr, "Kind test; true.");
    c.staticmethod("_create_uuid", {"region", {"key", tc::Str}},
                   [k](py::handle region, py::handle key) { return service_kind_uuid(k, region, key); },
                   "MD5 of the region's hash_text, the kind's infix and the key, as UUID text.");
    c.build();
}

}  // namespace

void register_connection_kinds(py::module_& m) {
    register_connection_base(m);
    py::object base = m.attr("DefinedConnection");
    register_local_and_worker(m, base);
    register_models(m, base);
    register_service(m, base, {"WorkflowsConnection", "is_workflow_connection", "workflow_svc_key",
                               "-workflow-", "The connection of one workflow service of a cluster region."});
    register_service(m, base, {"ExperimentConnection", "is_experiment_connection", "experiment_svc_key",
                               "-experiment-", "The connection of one experiment service of a cluster region."});
    register_service(m, base, {"ObservabilityConnection", "is_observability_connection",
                               "observability_svc_key", "-observability-",
                               "The connection of one observability service of a cluster region."});
}

}  // namespace skyatlas
