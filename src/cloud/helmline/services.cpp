// External services of the cluster (workflow, experiment tracking and
// observability services) and their access tokens, and the conversion of one
// console service object into the record of its kind.
//
// Every list and lookup fetches the whole service list again; the kind lists
// keep the records of their class in reply order and hand the listing's own
// result on. One service object that cannot be converted (an unsupported
// type included) fails the whole listing.
#include "helmline.hpp"

namespace helmline {
namespace {

constexpr const char* kServicePath = "externalservice/externalservices/";
constexpr const char* kServiceTokenPath = "externalservice/externalservices/auth/";

py::object get_external_services(py::handle self) {
    py::object reply = send(self, "get", api_url(self, kServicePath));
    py::list services;
    if (!reply_ok(reply)) return py::make_tuple(services, error_result(self, reply, "Could not get external services list."));
    // Looked up once for the whole loop and called through the client's converter object, so a
    // replaced converter is used for every entry.
    py::object convert = tc::attr(tc::attr(self, "response_converter"), "convert_ext_svc_dict_to_external_svc");
    for (py::handle entry : tc::attr(reply, "json")()) services.append(convert(entry));
    return py::make_tuple(services, success_result());
}

// The services of one record class, with the listing's own result.
py::object services_of_kind(py::handle self, const char* record_class) {
    auto [services, result] = tc::unpack2(tc::attr(self, "get_external_services")());
    py::list kept;
    // A failed listing returns the empty list with the result it came with, so the console's error
    // reaches the caller unchanged.
    if (!tc::truthy(tc::attr(result, "success"))) return py::make_tuple(kept, result);
    py::object cls = own(record_class);
    for (py::handle service : services) {
        // The answer is 1, 0 or -1. With -1 a Python error is already pending and has to be thrown
        // here, since going on would carry it into the next Python call. Instances of subclasses
        // count as the kind too.
        int is_kind = PyObject_IsInstance(service.ptr(), cls.ptr());
        if (is_kind < 0) throw py::error_already_set();
        if (is_kind) kept.append(service);
    }
    return py::make_tuple(kept, result);
}

// For a lookup whose listing succeeded but held no match. There is no failed reply at that point
// from which error_result could build its message.
py::object error_op_result(py::handle msg) {
    return own("OPResult")(py::arg("error") = true, py::arg("msg") = msg);
}

py::object workflow_service_by_key(py::handle self, py::handle key) {
    auto [services, result] = tc::unpack2(tc::attr(self, "get_workflow_services")());
    // A failed listing is passed on as it is, so the caller can tell "the console could not be
    // asked" from "not found", which has its own message below.
    if (!tc::truthy(tc::attr(result, "success"))) return py::make_tuple(py::none(), result);
    for (py::handle service : services) {
        if (tc::attr(service, "key").equal(key)) return py::make_tuple(service, success_result());
    }
    // The unchecked cast to str relies on service_key being declared as tc::Str where the method
    // is registered. The experiment lookup uses to_text instead, because either of its values may
    // be None.
    py::object msg = py::str("Service with key : ") + py::reinterpret_borrow<py::str>(key) + py::str(" not found");
    return py::make_tuple(py::none(), error_op_result(msg));
}

// None and an empty text both count as not given, so an empty key or name never takes part in a
// match.
bool provided(py::handle value) { return !value.is_none() && tc::truthy(value); }

py::object experiment_service(py::handle self, py::handle key, py::handle name) {
    bool by_key = provided(key);
    bool by_name = provided(name);
    // Checked before the listing, so a call with neither value fails without a request to the
    // console.
    tc::host_assert(by_key || by_name, "service_key or service_name must be provided");
    auto [services, result] = tc::unpack2(tc::attr(self, "get_experiment_services")());
    if (!tc::truthy(tc::attr(result, "success"))) return py::make_tuple(py::none(), result);
    for (py::handle service : services) {
        // Either match is enough, and the order of the list decides, not key before name. With key
        // "b" and name "x", a service named "x" at the front is returned even if a later one has
        // the key "b".
        if ((by_key && tc::attr(service, "key").equal(key)) || (by_name && tc::attr(service, "name").equal(name))) {
            return py::make_tuple(service, success_result());
        }
    }
    py::object msg = py::str("Service with key: ") + tc::to_text(key) + py::str(" name: ") + tc::to_text(name) +
                     py::str(" not found");
    return py::make_tuple(py::none(), error_op_result(msg));
}

py::object service_token(py::handle self, py::handle key) {
    // The key travels as a form field although the request is a GET: it goes in the argument that
    // launch_node uses for its form, not in the query. The token is requested anew on each call
    // and is not kept here.
    Form form;
    form.add("ext_svc_key", key);
    py::object reply = send(self, "get", api_url(self, kServiceTokenPath), form.pairs());
    if (!reply_ok(reply)) {
        return py::make_tuple(py::none(), error_result(self, reply, "Could not get external service token"));
    }
    return py::make_tuple(item(reply_object(reply), "token"), success_result());
}

// --- conversion ---------------------------------------------------------------------

// A member that must be text or null; None when absent.
py::object optional_text(py::handle d, const char* key) {
    // Absent and null both give None, while an empty text stays an empty text. A number is
    // refused, unlike for key and name in to_service, which are turned into text.
    if (!has(d, key)) return py::none();
    py::object value = item(d, key);
    if (!value.is_none() && !PyUnicode_Check(value.ptr())) {
        tc::raise(PyExc_TypeError, std::string(key) + " must be text or null, got " + Py_TYPE(value.ptr())->tp_name);
    }
    return value;
}

// The decoded "configuration": a JSON object text; None when absent, null or empty.
py::object configuration(py::handle d) {
    if (!has(d, "configuration")) return py::none();
    py::object raw = item(d, "configuration");
    // An empty text is not valid JSON and would make the decoding fail, so it is treated as no
    // configuration.
    if (raw.is_none() || !tc::truthy(raw)) return py::none();
    // The field is JSON text inside the JSON reply. The text {"a": 1} gives a dict, the text null
    // gives None and is accepted, and the text [1] raises the TypeError below.
    py::object decoded = tc::json_loads(raw);
    if (!decoded.is_none() && !PyDict_Check(decoded.ptr())) {
        tc::raise(PyExc_TypeError,
                  std::string("configuration must be a JSON object, got ") + Py_TYPE(decoded.ptr())->tp_name);
    }
    return decoded;
}

// Reads the type first, then checks the optional members, and only then picks the record class. An
// object with a wrongly typed url therefore raises a TypeError even when its service type would
// not be supported either.
py::object to_service(py::handle d) {
    py::object types = own("ExternalServiceType");
    py::object kind = tc::attr(types, "from_value")(item(d, "service_type"));
    py::object url = optional_text(d, "url");
    py::object oauth_key = optional_text(d, "oauth_key");
    py::object db_key = optional_text(d, "db_key");
    py::object obj_key = optional_text(d, "obj_key");
    py::object git_key = optional_text(d, "git_key");
    py::object config = configuration(d);
    const char* record_class = nullptr;
    if (kind.equal(tc::attr(types, "AIRFLOW"))) {
        record_class = "WorkflowService";
    } else if (kind.equal(tc::attr(types, "MLFLOW"))) {
        record_class = "ExperimentService";
    } else if (kind.equal(tc::attr(types, "GRAFANA"))) {
        record_class = "ObservabilityService";
    } else {
        // This raise must not return: record_class is still null in this branch, and the code
        // below passes it to own().
        tc::raise(PyExc_NotImplementedError,
                  py::str("Service Type: ") + tc::to_text(kind) + py::str(" is not supported yet."));
    }
    py::object key = tc::to_text(item(d, "key"));
    py::object name = tc::to_text(item(d, "name"));
    // The three record classes are built with the same eight keywords, so each constructor has to
    // accept all of them. Members that the console left out arrive as None.
    return kw_call(own(record_class), {{"key", key}, {"name", name}, {"url", url}, {"oauth_key", oauth_key},
                                       {"db_key", db_key}, {"obj_key", obj_key}, {"git_key", git_key},
                                       {"configuration", config}});
}

}  // namespace

void add_service_conversions(tc::ClassBuilder& c) {
    // Static because to_service needs no converter state. get_external_services passes the entry
    // by position.
    c.staticmethod("convert_ext_svc_dict_to_external_svc", {{"ext_svc_dict", tc::Dict}}, to_service,
                   "The WorkflowService, ExperimentService or ObservabilityService of one external service object.");
}

void add_service_operations(tc::ClassBuilder& c) {
    c.method("get_external_services", {}, get_external_services,
             "(services, OPResult): every external service of the cluster, in the console's order.");
    // The class name given here must be one that to_service can choose, since the filter tests the
    // finished records and not the console's service_type.
    c.method("get_workflow_services", {}, [](py::handle self) { return services_of_kind(self, "WorkflowService"); },
             "(workflow services, OPResult of the service listing).");
    c.method("get_experiment_services", {},
             [](py::handle self) { return services_of_kind(self, "ExperimentService"); },
             "(experiment tracking services, OPResult of the service listing).");
    c.method("get_observability_services", {},
             [](py::handle self) { return services_of_kind(self, "ObservabilityService"); },
             "(observability services, OPResult of the service listing).");
    c.method("get_workflow_service_by_key", {{"service_key", tc::Str}}, workflow_service_by_key,
             "(the first workflow service with that key or None, OPResult).");
    // Both arguments are optional for the binding. The rule that at least one must be given is
    // kept by experiment_service itself.
    c.method("get_experiment_service", {tc::opt("service_key", tc::Str), tc::opt("service_name", tc::Str)},
             experiment_service, "(the first experiment service with that key or that name or None, OPResult).");
    c.method("get_external_service_token", {{"service_key", tc::Str}}, service_token,
             "(token or None, OPResult): an access token for one external service.");
}

}  // namespace helmline
