// ModelHostClient: the request headers of the model host service, the
// metadata headers of its replies and the metadata read of one model.
//
// A request is a one-off exchange of the common HTTP road (nothing is pooled
// or kept): proxies and the TLS switch come from the core settings for each
// request, and it waits at most kRequestTimeoutSec for the whole reply.
// Errors of the exchange itself reach the caller.
#include "servingline.hpp"

namespace servingline {



py::object own(const char* name) { return tc::lookup(kModule, name); }

// Builds the keywords one at a time, so one that does not apply is left out of the OPResult call
// altogether instead of being passed as None or false.
py::object error_result(py::handle msg, py::handle details, bool exc_info) {
    py::dict kw;
    kw["error"] = true;
    kw["msg"] = msg;
    // This tests the handle for a null pointer, not the Python value for truth: None or an empty
    // string is still passed on, and only the default py::handle() leaves details out.
    if (details) kw["details"] = details;
    if (exc_info) kw["exc_info"] = true;
    return own("OPResult")(**kw);
}

namespace {

// One row of the table below: the reply header to look up, the ModelAPIHeaderMeta attribute that
// takes its value, and whether the text is turned into an int first.
struct HeaderField {
    const char* header;
    const char* field;
    bool integer;
};

// The metadata headers of a model host reply, in the order they are read.
constexpr HeaderField kMetaHeaders[] = {
    {"x-trv-model-id", "model_id", true},
    {"x-trv-model-version", "model_version", false},
    {"x-trv-deployment-key", "model_deployment_key", false},
    {"x-trv-pod-name", "pod_name", false},
    {"x-trv-model-prefix", "model_prefix", false},
    {"x-trv-model-name", "model_name", false},
    {"x-trv-model-weight", "traffic_weight", true},
    {"x-trv-auth-detail", "auth_detail", false},
    {"x-trv-extra-config", "extra_config", false},
};

// Both collaborators are looked up when the client is constructed, so a replacement bound in the
// module later reaches new clients but not existing ones.
void client_init(py::handle self) {
    self.attr("model_host_url_resolver") = own("ModelHostUrlResolver")();
    self.attr("error_converter") = own("ApiErrorConverter")();
}

// The borrow casts without converting, so the token must already be a str; register_client
// declares it as tc::Str.
py::object header_dict(py::handle token) {
    py::dict headers;
    headers["Authorization"] = py::str("Bearer ") + py::reinterpret_borrow<py::str>(token);
    return headers;
}

py::object in_cluster_header_dict(py::handle token, py::handle model_id, py::handle prefix, py::handle version) {
    py::dict headers;
    headers["Authorization"] = py::str("Bearer ") + py::reinterpret_borrow<py::str>(token);
    // The id arrives as an int while a header value has to be text, so 42 is sent as "42"; version
    // and prefix go in as given.
    headers["x-trv-model-id"] = tc::to_text(model_id);
    headers["x-trv-model-version"] = version;
    headers["x-trv-model-prefix"] = prefix;
    return headers;
}

// Fills the fields row by row and returns whatever was set: a value that fails to convert ends the
// loop, keeping the fields before it and leaving the later ones as the constructor made them. With
// a model id of "abc", the first row, no field is set.
py::object header_meta(py::handle self, py::handle response_headers) {
    py::object meta = own("ModelAPIHeaderMeta")();
    if (response_headers.is_none()) return meta;
    try {
        for (const HeaderField& h : kMetaHeaders) {
            py::str name(h.header);
            int found = PySequence_Contains(response_headers.ptr(), name.ptr());
            // A negative result is a raised Python error, not an absent header; an absent one is
            // simply skipped.
            if (found < 0) throw py::error_already_set();
            if (!found) continue;
            py::object value = response_headers[name];
            if (h.integer) {
                // Parses the header text as Python's int() does: "50" becomes 50, while "1.5"
                // raises ValueError and ends up in the handler below.
                PyObject* number = PyNumber_Long(value.ptr());
                if (!number) throw py::error_already_set();
                value = py::reinterpret_steal<py::object>(number);
            }
            meta.attr(h.field) = value;
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(tc::attr(self, "logger"), "error", "Could not parse model api headers", true);
    }
    return meta;
}

bool empty_text(py::handle v) { return v.is_none() || !tc::truthy(v); }

// Settles the address, sends one GET, then reads the reply. A missing prefix or model name raises
// before anything is sent; once a reply is there, a failed status or an unusable body comes back
// as an OPResult beside the header metadata.
py::object get_model_config(py::handle self, py::handle host_url, py::handle token, py::handle model_api_url_in,
                            py::handle prefix, py::handle model_name, py::handle version_info) {
    py::object model_api_url = py::reinterpret_borrow<py::object>(model_api_url_in);
    // A given address bypasses the resolver, so prefix and model_name are required only without
    // one.
    if (empty_text(model_api_url)) {
        if (empty_text(prefix)) tc::raise(PyExc_AssertionError, "no model prefix provided");
        if (empty_text(model_name)) tc::raise(PyExc_AssertionError, "no model_name provided");
        model_api_url = tc::attr(tc::attr(self, "model_host_url_resolver"), "resolve_model_url")(
            py::arg("original_host_url") = host_url, py::arg("prefix") = prefix, py::arg("model_name") = model_name,
            py::arg("version_info") = version_info, py::arg("get_meta") = true);
    }
    py::object headers = tc::attr(self, "_get_header_dict")(token);
    auto [proxies, verify] =
        tc::unpack2(tc::attr(own("basesettings_glbl"), "get_requests_proxy_settings")());
    py::dict kw;
    kw["headers"] = headers;
    kw["proxies"] = proxies;
    kw["verify"] = verify;
    kw["timeout"] = kRequestTimeoutSec;
    // an error page may echo the request: its texts never carry the token
    tc::ReplyRules rules;
    rules.secrets = py::make_tuple(token);
    py::object response = tc::request_within(py::none(), "GET", model_api_url, kw, kRequestTimeoutSec, rules);
    // Read before the status is looked at, so a failed reply also returns its header metadata.
    py::object meta = tc::attr(self, "get_model_api_header_meta")(tc::attr(response, "headers"));

    if (tc::truthy(tc::attr(response, "ok"))) {
        // An empty or non-JSON body of a successful reply is a failed read
        // like any other, never an exception for the caller.
        try {
            py::object parsed = tc::attr(response, "json")();
            tc::log(tc::attr(self, "logger"), "debug", parsed);
            // Conversion stays inside the try: valid JSON that from_dict rejects is reported like
            // a body that does not parse.
            py::object config = tc::attr(own("ModelConfig"), "from_dict")(parsed);
            return py::make_tuple(meta, config, own("OPResult")(py::arg("success") = true));
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            tc::HandledScope scope(e);
            return py::make_tuple(meta, py::none(),
                                  error_result(py::str("Couldn't convert model_conf data from json."),
                                               py::handle(), true));
        }
    }

    py::object version = version_info.is_none() ? py::none() : tc::attr(version_info, "version");
    py::str msg = py::str("Could not read model metadata for ") + tc::to_text(model_name);
    // Only a non-empty str is appended: name "m" with version "1.2" ends the text in "m v1.2",
    // without a version in "m".
    if (PyUnicode_Check(version.ptr()) && tc::truthy(version)) {
        msg = msg + py::str(" v") + py::reinterpret_borrow<py::str>(version);
    }
    // The converter puts this text before the service's own message, but a body that is not the
    // expected JSON object replaces it with "Connection error" and the status.
    py::object result =
        tc::attr(tc::attr(self, "error_converter"), "get_exception_op_result")(response, py::arg("msg") = msg);
    return py::make_tuple(meta, py::none(), result);
}

}  // namespace

void register_client(py::module_& m) {
    tc::ClassBuilder c(m, "ModelHostClient");
    c.doc("The client of the model host service: request headers, model metadata read and model upload.");
    // Set on the class, not the instance, because the static _create_uploading_files_dict logs
    // through ModelHostClient without a self.
    c.attr("logger", tc::logger("CORE"));
    c.init({}, client_init, "A client with its own URL resolver and error converter; sends nothing.");
    c.staticmethod("_get_header_dict", {{"token", tc::Str}}, header_dict, "{'Authorization': 'Bearer <token>'}.");
    c.staticmethod("_get_in_cluster_header_dict",
                   {{"token", tc::Str}, {"model_id", tc::Int}, {"prefix", tc::Str}, {"version", tc::Str}},
                   in_cluster_header_dict,
                   "The bearer header, then x-trv-model-id, x-trv-model-version and x-trv-model-prefix.");
    c.method("get_model_api_header_meta", {"response_headers"}, header_meta,
             "A ModelAPIHeaderMeta filled from the x-trv- headers of a reply (empty for None).");
    c.method("get_model_config",
             {{"host_url", tc::Str}, {"token", tc::Str}, tc::opt("model_api_url"), tc::opt("prefix"),
              tc::opt("model_name"), tc::opt("version_info")},
             get_model_config,
             "(ModelAPIHeaderMeta, ModelConfig or None, OPResult) of one GET of the model's metadata address "
             "(model_api_url, or the one resolved from host_url, prefix, model_name and version_info).");
    // The upload methods join the same builder, so this has to come before build().
    add_upload(c);
    c.build();
}

}  // namespace servingline
