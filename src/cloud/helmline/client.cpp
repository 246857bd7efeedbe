// K8sConsoleClient: the console's URLs, the bearer header and the request
// envelope every endpoint operation sends its request through.
//
// A request is a one-off exchange of `requests` (no session, pool or cookie
// jar lives on): the proxies and the TLS switch are read from the core
// settings for each request, the bearer header is computed immediately
// before it, and it waits at most kRequestTimeoutSec to connect, for each
// piece of the reply and for the whole reply (the body of a failed reply is
// kept up to a bound). A reply with a status from 400 to 599 is a failure the
// operation hands to the converter's error rules; errors of the exchange
// itself reach the operation.
#include "helmline.hpp"

namespace helmline {



py::object own(const char* name) { return tc::lookup(kModule, name); }

bool has(py::handle d, const char* key) {
    int found = PyDict_Contains(d.ptr(), tc::interned(key));
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object item(py::handle d, const char* key) {
    PyObject* value = PyDict_GetItemWithError(d.ptr(), tc::interned(key));
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, tc::interned(key));
    throw py::error_already_set();
}

py::object kw_call(py::handle callable, std::initializer_list<Kw> kwargs) {
    constexpr size_t kMax = 16;
    const size_t n = kwargs.size();
    if (n > kMax) throw std::logic_error("kw_call: too many keywords");
    PyObject* args[kMax + 1];
    args[0] = nullptr;  // PY_VECTORCALL_ARGUMENTS_OFFSET slot
    py::tuple names(n);
    size_t i = 0;
    for (const Kw& kw : kwargs) {
        PyObject* name = tc::interned(kw.name);
        Py_INCREF(name);
        PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), name);
        args[i + 1] = kw.value.ptr();
        ++i;
    }
    PyObject* result = PyObject_Vectorcall(callable.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object proxy_settings() {
    return tc::attr(own("basesettings_glbl"), "get_requests_proxy_settings")();
}

Form& Form::add(const char* name, py::handle value) {
    if (!value.is_none()) pairs_.append(py::make_tuple(py::str(name), tc::to_text(value)));
    return *this;
}

Query& Query::add(const char* name, py::handle value) {
    if (!value.is_none() && tc::truthy(value)) pairs_.append(py::make_tuple(py::str(name), tc::to_text(value)));
    return *this;
}

py::object read_int(py::handle value) {
    PyObject* v = value.ptr();
    if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v))) {
        tc::raise(PyExc_TypeError, std::string("an integer value is expected, got ") + Py_TYPE(v)->tp_name);
    }
    PyObject* number = PyNumber_Long(v);
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

namespace {

// Form fields that carry a secret of the client.
constexpr const char* kSecretFields[] = {"password", "old_password", "new_password", "temp_code", "refresh"};

// Whether a connection setting's name says it holds a secret.
bool secret_setting(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    py::str lowered = tc::lower(name);
    for (const char* word : {"secret", "password", "pwd", "token", "private"}) {
        if (lowered.contains(py::str(word))) return true;
    }
    return false;
}

}  // namespace

py::list client_secrets(py::handle client, py::handle headers, py::handle form) {
    py::list secrets;
    if (headers && PyDict_Check(headers.ptr()) && has(headers, "Authorization")) {
        py::object value = item(headers, "Authorization");
        if (PyUnicode_Check(value.ptr())) secrets.append(tc::attr(value, "removeprefix")(py::str("Bearer ")));
    }
    py::object tokens = py::getattr(client, "k8s_token_manager", py::none());
    if (!tokens.is_none()) {
        for (const char* name : {"_access_token", "refresh_token", "password"}) {
            secrets.append(py::getattr(tokens, name, py::none()));
        }
    }
    if (form && PyList_Check(form.ptr())) {
        for (py::handle pair : form) {
            py::object name = pair[py::int_(0)], value = pair[py::int_(1)];
            for (const char* field : kSecretFields) {
                if (name.equal(py::str(field))) secrets.append(value);
            }
            if (name.equal(py::str("connection_configuration"))) {
                try {
                    py::object conf = tc::json_loads(value);
                    if (PyDict_Check(conf.ptr())) {
                        for (auto entry : py::reinterpret_borrow<py::dict>(conf)) {
                            if (secret_setting(entry.first)) secrets.append(entry.second);
                        }
                    }
                } catch (py::error_already_set& e) {
                    if (tc::must_propagate(e)) throw;
                }
            }
        }
    }
    return secrets;
}

py::object send(py::handle client, const char* verb, py::handle url, py::handle form, py::handle params,
                py::object proxies, py::handle files, py::handle timeout, py::handle hooks) {
    if (!proxies) proxies = proxy_settings();
    auto [proxy_map, verify] = tc::unpack2(proxies);
    py::object headers = tc::attr(client, "_get_auth_header")();
    py::dict kw;
    if (form) kw["data"] = form;
    if (params) kw["params"] = params;
    if (files) kw["files"] = files;
    kw["headers"] = headers;
    kw["proxies"] = proxy_map;
    kw["verify"] = verify;
    kw["timeout"] = timeout ? py::reinterpret_borrow<py::object>(timeout) : py::object(py::int_(kRequestTimeoutSec));
    if (hooks) kw["hooks"] = hooks;
    // The time-out bounds the whole reply too, not only each wait for a piece.
    // An error page may echo the request: its texts never carry our secrets.
    // (The data of a successful reply is left as it came.)
    tc::ReplyRules rules;
    rules.secrets = client_secrets(client, headers, form);
    return tc::request_within(py::none(), verb, url, kw, tc::deadline_of(kw["timeout"], kRequestTimeoutSec), rules);
}

py::object api_url(py::handle client, py::handle path) { return tc::attr(client, "_get_console_api_url")(path); }

bool reply_ok(py::handle reply) {
    if (!tc::truthy(tc::attr(reply, "ok"))) return false;
    // a status outside the HTTP range (600 and above) is no success
    py::object status = tc::attr(reply, "status_code");
    return PyLong_Check(status.ptr()) && status >= py::int_(100) && status <= py::int_(599);
}

py::object reply_object(py::handle reply) {
    py::object body = tc::attr(reply, "json")();
    tc::check_exact(body, &PyDict_Type, "reply");
    return body;
}

bool reply_member(py::handle reply, const char* key, py::object* value) {
    py::object body = tc::attr(reply, "json")();
    if (!Py_IS_TYPE(body.ptr(), &PyDict_Type) || !has(body, key)) return false;
    *value = item(body, key);
    return true;
}

py::object error_result(py::handle client, py::handle reply, const char* msg) {
    py::object converter = tc::attr(client, "response_converter");
    return tc::attr(converter, "get_exception_op_result")(reply, py::arg("msg") = py::str(msg));
}

py::object success_result() { return own("OPResult")(py::arg("success") = true); }

py::object path_segment(py::handle value, const char* name) {
    py::str text = py::reinterpret_borrow<py::str>(value);
    if (py::len(text) == 0) tc::raise(PyExc_ValueError, std::string(name) + " must not be empty");
    bool plain = !text.equal(py::str(".")) && !text.equal(py::str(".."));
    for (const char* c : {"/", "?", "#", "%"}) plain = plain && !text.contains(py::str(c));
    if (!plain) {
        // ".", ".." and a "/" would climb to another route once the address is
        // normalised; "?", "#" and "%" would change how the rest is read.
        tc::raise(PyExc_ValueError, py::str("{} must be one plain path segment (not '.' or '..', without '/', '?', "
                                            "'#' or '%'): {!r}")
                                        .format(name, text));
    }
    return tc::lookup("urllib.parse", "quote")(value, py::arg("safe") = py::str(""));
}

py::int_ node_port(py::handle region) {
    return py::int_(tc::truthy(tc::attr(tc::attr(region, "k8s_config"), "ssl")) ? 443 : 80);
}

namespace {

void client_init(py::handle self, py::handle region) {
    py::object logger = logger_of(self);
    tc::log(logger, "debug", "Creating Kubernetes client");
    int is_region = PyObject_IsInstance(region.ptr(), own("K8sRegion").ptr());
    if (is_region < 0) throw py::error_already_set();
    tc::host_assert(is_region == 1);
    self.attr("region") = region;
    py::object conf = tc::attr(region, "k8s_config");
    self.attr("k8s_token_manager") = own("K8sTokenManager")(
        py::arg("host_url") = tc::attr(conf, "host_url"), py::arg("refresh_token") = tc::attr(conf, "refresh_token"),
        py::arg("email") = tc::attr(conf, "email"), py::arg("password") = tc::attr(conf, "password_in_plain_text"));
    self.attr("response_converter") = own("K8sResponseConverter")();
}

py::object auth_header(py::handle self) {
    py::object token;
    try {
        token = tc::attr(tc::attr(self, "k8s_token_manager"), "get_access_token")();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger_of(self), "error", "Unauthorized error occurred", true);
        return py::dict();
    }
    if (token.is_none()) {
        tc::log(logger_of(self), "error", "Unauthorized error occurred", true);
        return py::dict();
    }
    py::dict header;
    header["Authorization"] = py::str("Bearer ") + tc::to_text(token);
    return header;
}

// The region's console address, then `prefix`, then `part`, joined unchanged.
py::object console_address(py::handle self, const char* prefix, py::handle part) {
    py::object host = tc::attr(tc::attr(tc::attr(self, "region"), "k8s_config"), "host_url");
    return tc::to_text(host) + py::str(prefix) + py::reinterpret_borrow<py::str>(part);
}

}  // namespace

void register_client(py::module_& m) {
    tc::ClassBuilder c(m, "K8sConsoleClient");
    c.doc("The REST client of one cluster region's console: URLs, bearer header, request envelope and "
          "the worker, catalogue, cluster, password and connection operations.");
    c.attr("logger", tc::logger("CORE"));
    c.init({"region"}, client_init,
           "A client for a K8sRegion, with its own token manager and reply converter; sends nothing.");
    c.method("_get_auth_header", {}, auth_header,
             "{'Authorization': 'Bearer <token>'}, or {} (logged) when no access token can be had.");
    c.method("_get_console_url", {{"url_part", tc::Str}},
             [](py::handle self, py::handle part) { return console_address(self, "/", part); },
             "The console host address, '/' and url_part.");
    c.method("_get_console_api_url", {{"api_name", tc::Str}},
             [](py::handle self, py::handle name) { return console_address(self, "/console/api/", name); },
             "The console host address, '/console/api/' and api_name.");
    c.method("_get_services_api_url", {{"api_name", tc::Str}},
             [](py::handle self, py::handle name) { return console_address(self, "/services/api/", name); },
             "The console host address, '/services/api/' and api_name.");
    add_pod_operations(c);
    add_cluster_operations(c);
    add_catalogue_operations(c);
    add_worker_counter(c);
    add_connection_operations(c);
    add_model_operations(c);
    add_service_operations(c);
    add_git_push(c);
    add_web_session(c);
    add_code_assistant(c);
    c.build();
}

}  // namespace helmline
