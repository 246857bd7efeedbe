// The console client of cluster regions: K8sConsoleClient, its factory and
// the reply converter K8sResponseConverter.
#pragma once

#include "common.hpp"

namespace helmline {

// Python name of this module.
constexpr const char* kModule = "tarvenacore.helmline";

// A name of this module, read at the moment of the call (also while it loads),
// so tests may replace the collaborators bound at load.
py::object own(const char* name);

// --- the request envelope (client.cpp) ----------------------------------------

// Seconds one request may wait to connect and for each piece of its reply.
constexpr int kRequestTimeoutSec = 5;

// The (proxies, verify) pair of the core settings, read anew.
py::object proxy_settings();

// A form body: (name, text) pairs in order; a None value leaves its field out,
// every other value is sent as str(value).
class Form {
public:
    Form& add(const char* name, py::handle value);
    py::list pairs() const { return pairs_; }

private:
    py::list pairs_;
};

// One request of `client` to the console: `verb` is "get", "post", "put",
// "patch" or "delete"; `form` (pairs), `params` (query mapping or pairs) and
// `files` (multipart file parts) may be empty handles. `proxies` is the pair
// of proxy_settings() when the caller has read it already; `timeout` (seconds)
// replaces kRequestTimeoutSec when given. Transport errors reach the caller.
// `hooks` (a requests hook dictionary) goes with the request when given. A
// failed or redirect reply is scrubbed of the client's secrets before anything
// reads it.
py::object send(py::handle client, const char* verb, py::handle url, py::handle form = py::handle(),
                py::handle params = py::handle(), py::object proxies = py::object(),
                py::handle files = py::handle(), py::handle timeout = py::handle(),
                py::handle hooks = py::handle());

// The client's own secrets as a request may carry them: the bearer token of
// `headers`, the token manager's access token, refresh token and password,
// and the secret fields of `form` (passwords, codes, the secret values of a
// connection's configuration). Texts of replies are scrubbed of them.
py::list client_secrets(py::handle client, py::handle headers = py::handle(), py::handle form = py::handle());


// Query fields in order, each added only when its value is neither None nor
// empty text; an empty list sends no query at all.
class Query {
public:
    Query& add(const char* name, py::handle value);
    py::list pairs() const { return pairs_; }

private:
    py::list pairs_;
};

// The console API address of `path` (through the client's own builder).
py::object api_url(py::handle client, py::handle path);
inline py::object api_url(py::handle client, const char* path) { return api_url(client, py::str(path)); }

// The reply's ok flag (status not 400..599), and a status within 100..599.
bool reply_ok(py::handle reply);

// The JSON body of an ok reply, which must be an object: any other JSON value
// (null, a number, a text, an array) is refused with the conversions' type
// error "Argument 'reply' has incorrect type (expected dict, got ...)".
py::object reply_object(py::handle reply);
// Whether an ok reply's JSON body holds the member `key` (then in *value): a
// body that is not an object (null, a number, a text, an array) holds none.
bool reply_member(py::handle reply, const char* key, py::object* value);

// The error result the client's converter makes of a failed reply.
py::object error_result(py::handle client, py::handle reply, const char* msg);

// OPResult(success=True).
py::object success_result();

// A text (a uuid or key) as one path segment of a console route, every
// character but letters, digits and "_.-~" percent-encoded. The empty text,
// "." and "..", and a text holding "/", "?", "#" or "%" are refused with
// ValueError naming `name`, before anything is sent.
py::object path_segment(py::handle value, const char* name);

// The CORE logger kept by a client or converter.
inline py::object logger_of(py::handle obj) { return tc::attr(obj, "logger"); }

// 443 when the region's console is reached over TLS, else 80.
py::int_ node_port(py::handle region);

// --- reading console JSON and building records (hot paths) -------------------

// `key in d` for a dict `d`.
bool has(py::handle d, const char* key);
// d[key] for a dict `d`; KeyError(key) when missing, as the subscript raises.
py::object item(py::handle d, const char* key);

// A keyword argument of kw_call.
struct Kw {
    const char* name;
    py::handle value;
};
// callable(name=value, ...) through one vectorcall.
py::object kw_call(py::handle callable, std::initializer_list<Kw> kwargs);

// --- class registration ---------------------------------------------------------

void register_converter(py::module_& m);  // K8sResponseConverter
void register_client(py::module_& m);     // K8sConsoleClient
void register_factory(py::module_& m);    // K8sConsoleClientFactory

// Members each topic adds to the two classes, in class order.
void add_error_rules(tc::ClassBuilder& c);          // errors.cpp
void add_pod_conversions(tc::ClassBuilder& c);      // pods.cpp
void add_catalogue_conversions(tc::ClassBuilder& c);  // catalogue.cpp
void add_connection_conversions(tc::ClassBuilder& c);  // connections.cpp

void add_pod_operations(tc::ClassBuilder& c);       // get_cloud_nodes, launch_node, terminate_node
void add_cluster_operations(tc::ClassBuilder& c);   // get_cluster_definition, change/reset_password
void add_catalogue_operations(tc::ClassBuilder& c);  // list_instance_types, list_instance_templates
void add_worker_counter(tc::ClassBuilder& c);       // get_new_worker_counter
void add_connection_operations(tc::ClassBuilder& c);  // create/update/get/delete connections
void add_model_conversions(tc::ClassBuilder& c);     // models.cpp
void add_model_operations(tc::ClassBuilder& c);      // model registry reads and writes, model tokens
void add_service_conversions(tc::ClassBuilder& c);   // services.cpp
void add_service_operations(tc::ClassBuilder& c);    // external services and their tokens
void add_git_push(tc::ClassBuilder& c);              // gitpush.cpp: push_files_to_git
void add_web_session(tc::ClassBuilder& c);           // websession.cpp: browser session cookies
void add_code_assistant(tc::ClassBuilder& c);        // assistant.cpp: gpt_get_code

// HiddenInputParser (websession.cpp), registered before the client.
void register_hidden_input_parser(py::module_& m);

// int(value) of a console value read as an integer: a JSON integer, a number
// with a fraction (cut toward zero) or a text holding a decimal integer;
// anything else (true and false included) is refused.
py::object read_int(py::handle value);

}  // namespace helmline
