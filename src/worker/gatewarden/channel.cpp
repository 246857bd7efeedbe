// Construction, the websocket client of one worker process, the request
// operations that send one request to one process, ping, the worker's logs,
// and the two checks of failed pings.
#include "gatewarden.hpp"

#include <utility>

namespace gatewarden {
namespace {

// Used by target_client and clone_logs, the two places that open a client from a node and process
// id.
constexpr const char* kNoTarget = "If no socketline is provided Worker and process_id must be provided";

// The three objects are looked up once, when the instance is made. Replacing a module-level name
// later does not change an instance that already exists.
void init(py::handle self) {
    self.attr("basesettings") = name("basesettings_glbl");
    self.attr("seatsettings") = name("seatsettings_glbl");
    self.attr("cloud_manager") = name("cloud_manager_glbl");
}

// Only builds the client object. target_client passes just node and process_id, so the timeout and
// os_pid then take the defaults given at registration, with -1 for os_pid.
py::object api_get_socketline(py::handle node, py::handle process_id, py::handle client_timeout_sec,
                              py::handle os_pid) {
    return name("WebSocketClient")(py::arg("node") = node, py::arg("process_id") = process_id,
                                   py::arg("client_timeout_sec") = client_timeout_sec,
                                   py::arg("os_pid") = os_pid);
}

// The client of the target process: the one given, or a new one for the node
// and process id (then `own` is set and the caller closes it when done).
py::object target_client(py::handle self, py::handle node, py::handle process_id, py::handle socketline, bool& own) {
    // Cleared first, so the flag is already right if the assertion or the construction below
    // throws.
    own = false;
    // A given client wins, and node and process_id are then ignored. The extra reference keeps it
    // alive for the length of the request.
    if (!socketline.is_none()) return py::reinterpret_borrow<py::object>(socketline);
    // Only None is refused: a process id of 0 passes this test.
    tc::host_assert(!node.is_none() && !process_id.is_none(), kNoTarget);
    py::object client = self.attr("api_get_socketline")(py::arg("node") = node, py::arg("process_id") = process_id);
    // Set only once the client exists, so a failed construction leaves nothing to close.
    own = true;
    return client;
}

// Runs `send` on the target client; a client made here is closed afterwards.
template <class F>
py::object with_client(py::handle self, py::handle node, py::handle process_id, py::handle socketline, F send) {
    // Every request operation built on this keeps one ownership rule: a client passed in stays
    // open for its owner, and a client made here is closed on success and on error. The client is
    // obtained outside the try because a failure there leaves nothing to release.
    bool own = false;
    py::object client = target_client(self, node, process_id, socketline, own);
    py::object out;
    try {
        out = send(client);
    } catch (abi::__forced_unwind&) {
        // This is how glibc unwinds a thread that is being ended. It must be rethrown, since
        // swallowing it aborts the process, and it leaves before close_quietly could run Python
        // code on the dying thread.
        throw;
    } catch (...) {
        // close_quietly ignores its own failures, so the error rethrown below is still the one
        // that send raised.
        if (own) close_quietly(client);
        throw;
    }
    if (own) close_quietly(client);
    return out;
}

// client.<op>(request, reconnect=..., auto_shutdown=..., compress=...), called
// without a bound method, argument tuple or keyword dictionary (every request
// passes here).
py::object forward(py::handle client, const char* op, py::handle request, py::handle reconnect,
                   py::handle auto_shutdown, py::handle compress) {
    // The names must stand in the same order as the last three entries of args: reconnect pairs
    // with args[2], auto_shutdown with args[3] and compress with args[4].
    py::tuple names = py::make_tuple(py::reinterpret_borrow<py::object>(tc::interned("reconnect")),
                                     py::reinterpret_borrow<py::object>(tc::interned("auto_shutdown")),
                                     py::reinterpret_borrow<py::object>(tc::interned("compress")));
    PyObject* args[] = {client.ptr(), request.ptr(), reconnect.ptr(), auto_shutdown.ptr(), compress.ptr()};
    // The count of 2 covers the positional arguments only, the client itself as the method's
    // object and the request. The three keyword values after them are counted by the names tuple.
    PyObject* r = PyObject_VectorcallMethod(tc::interned(op), args, 2, names.ptr());
    // A null result means that a Python error is already set, and it is carried on as a C++
    // exception.
    if (!r) throw py::error_already_set();
    // The call returns a new reference, which is taken over here without another increment.
    return py::reinterpret_steal<py::object>(r);
}

py::object get_str(py::handle self, py::handle request, py::handle node, py::handle process_id,
                   py::handle socketline, py::handle reconnect, py::handle auto_shutdown, py::handle compress) {
    return with_client(self, node, process_id, socketline, [&](py::handle c) {
        auto [value, result] = tc::unpack2(forward(c, "api_get_str", request, reconnect, auto_shutdown, compress));
        // Callers can treat the text as a string without testing for None: a failed (None, result)
        // pair becomes ("", result). Success has to be read from the result, because an empty text
        // may also be a genuine reply.
        if (value.is_none()) value = py::str("");
        return py::object(py::make_tuple(value, result));
    });
}

py::object get_response(py::handle self, py::handle request, py::handle node, py::handle process_id,
                        py::handle socketline, py::handle reconnect, py::handle auto_shutdown, py::handle compress) {
    return with_client(self, node, process_id, socketline, [&](py::handle c) {
        // The reply is passed on whole, so the caller must look into op_result itself, as
        // view_logs does.
        return forward(c, "api_get_response", request, reconnect, auto_shutdown, compress);
    });
}

py::object get_op_result(py::handle self, py::handle request, py::handle node, py::handle process_id,
                         py::handle socketline, py::handle reconnect, py::handle auto_shutdown, py::handle compress) {
    return with_client(self, node, process_id, socketline, [&](py::handle c) {
        // The client's result comes back untouched. ping builds on this operation and reads its
        // success flag.
        return forward(c, "api_get_op_result", request, reconnect, auto_shutdown, compress);
    });
}

py::object get_df(py::handle self, py::handle request, py::handle node, py::handle process_id,
                  py::handle socketline, py::handle reconnect, py::handle auto_shutdown, py::handle compress) {
    return with_client(self, node, process_id, socketline, [&](py::handle c) {
        // Nothing is replaced here, unlike in get_str: a None in the client's answer stays None.
        return forward(c, "api_get_df", request, reconnect, auto_shutdown, compress);
    });
}

py::object start_multipart_node_to_app(py::handle self, py::handle request, py::handle handler, py::handle node,
                                       py::handle process_id, py::handle socketline, py::handle reconnect,
                                       py::handle compress) {
    return with_client(self, node, process_id, socketline, [&](py::handle c) {
        // The handler must be in place before the stream starts, because messages can arrive
        // during the call below. On a client passed in by the caller it is not cleared here
        // afterwards.
        c.attr("multi_part_node_to_app_receive_handler") = handler;
        // There is no auto_shutdown parameter in this operation, so the client's own default
        // applies.
        return c.attr("api_start_multipart_node_to_app")(request, py::arg("reconnect") = reconnect,
                                                          py::arg("compress") = compress);
    });
}

py::object ping(py::handle self, py::handle node, py::handle process_id, py::handle socketline, py::handle reconnect,
                py::handle auto_shutdown) {
    py::object request = name("PingRequest")();
    // The request is built before the clock starts. The time measured therefore covers
    // get_op_result as a whole, including opening and closing a client when none was passed in.
    py::object start = now();
    py::object result = self.attr("get_op_result")(request, node, process_id, socketline,
                                                   py::arg("reconnect") = reconnect,
                                                   py::arg("auto_shutdown") = auto_shutdown);
    if (tc::truthy(result.attr("success"))) {
        // total_seconds keeps the fraction: a round trip of 1 s and 250 ms gives 1.25.
        py::object elapsed = (now() - start).attr("total_seconds")();
        return py::make_tuple(elapsed, success_result());
    }
    // A failed ping has no time, and the result of the request is returned unchanged so that its
    // messages can be examined, for instance by _check_for_ping_err.
    return py::make_tuple(py::none(), result);
}

py::object view_logs(py::handle self, py::handle view_tarvena_log, py::handle log_size_mb, py::handle node,
                     py::handle process_id, py::handle socketline) {
    py::object request = name("ViewLogsRequest")(py::arg("view_tarvena_log") = view_tarvena_log,
                                                 py::arg("log_size_mb") = log_size_mb);
    // Only the target is passed on, so reconnect, auto_shutdown and compress take the defaults
    // from request_params.
    py::object reply = self.attr("get_response")(request, node, process_id, socketline);
    py::object result = reply.attr("op_result");
    // A reply without a result breaks the protocol and raises here, whereas a failure reported by
    // the worker is returned as a normal value.
    tc::host_assert(!result.is_none());
    if (!tc::truthy(result.attr("success"))) return py::make_tuple(py::none(), py::none(), result);
    // The attribute may be absent from the reply, which is treated like a log of None.
    py::object log = py::getattr(reply, "tarvena_log", py::none());
    // An absent or empty log is not an error: the caller gets None together with a successful
    // result. The middle item of the tuple is None on every path.
    if (log.is_none() || !tc::truthy(log)) return py::make_tuple(py::none(), py::none(), result);
    // A log cut to its size limit may end inside a character: such bytes are replaced.
    py::object raw = tc::module("base64").attr("b64decode")(log);
    py::object decoded = raw.attr("decode")("utf-8", "replace");
    return py::make_tuple(decoded, py::none(), result);
}

// Being static, this has no self to give to target_client, so it repeats the same ownership rule
// by hand: only a client made here is closed.
py::object clone_logs(py::handle socketline, py::handle node, py::handle process_id) {
    py::object client = py::reinterpret_borrow<py::object>(socketline);
    bool own = false;
    if (client.is_none()) {
        tc::host_assert(!node.is_none() && !process_id.is_none(), kNoTarget);
        client = name("WebSocketClient")(py::arg("node") = node, py::arg("process_id") = process_id);
        own = true;
    }
    py::object result;
    try {
        result = client.attr("api_get_op_result")(py::arg("request") = name("CloneLogsRequest")());
    } catch (abi::__forced_unwind&) {
        // Passed on untouched for the same reason as in with_client.
        throw;
    } catch (...) {
        if (own) close_quietly(client);
        throw;
    }
    if (own) close_quietly(client);
    // None covers both success and a missing result, so the return value only tells whether there
    // is a failure message to show.
    if (!result.is_none() && !tc::truthy(result.attr("success"))) return result.attr("msg");
    return py::none();
}

py::object is_webs_error(py::handle op_result) {
    py::object details = op_result.attr("details");
    // Lowercasing makes the match independent of case: details of "WebSocket closed" count on a
    // failed result. Missing details become an empty string, which never matches.
    py::object lowered = details.is_none() ? py::str("") : py::str(details).attr("lower")();
    // Success overrides the text, so a successful result that mentions a websocket still gives
    // false.
    if (tc::truthy(op_result.attr("success"))) return py::bool_(false);
    return py::bool_(lowered.contains(py::str("websocket")));
}

void check_for_ping_err(py::handle op_result) {
    py::object msgs = op_result.attr("msgs");
    // str() is taken of msgs as a whole, so the marker is found in whichever message holds it. The
    // match is case-sensitive, and without it the function returns silently. The success flag is
    // not consulted, so the caller decides when to ask.
    if (!py::str(msgs).contains(py::str("CERTIFICATE_VERIFY_FAILED"))) return;
    bool mac = tc::truthy(name("OSHelper").attr("is_mac")());
    std::string msg = "SSL certificate failure. You computer does not have up to date ssl certificates.\n\n"
                      "Yu can install Python and then ";
    msg += mac ? "run Install Certificates.command" : "Install SSL certificates";
    tc::raise(PyExc_ConnectionError, msg);
}

// The order must equal the parameter order of get_str, get_response, get_op_result and get_df
// after self. ping and view_logs also pass node, process_id and socketline by position, so moving
// an entry would send values to the wrong parameter.
std::vector<tc::Param> request_params() {
    return {"request",       tc::opt("node"),
            tc::opt("process_id", tc::Int), tc::opt("socketline"),
            {"reconnect", py::bool_(true)}, {"auto_shutdown", py::bool_(true)},
            tc::opt("compress")};
}

}  // namespace

// Some names registered here are called from inside this group through self: api_get_socketline by
// target_client, get_op_result by ping and get_response by view_logs. Renaming one breaks those
// calls only when they run.
void add_channel_ops(tc::ClassBuilder& b) {
    b.init({}, init, "Binds basesettings, seatsettings and cloud_manager to the process-wide objects.");
    b.staticmethod("api_get_socketline",
                   {"node", tc::opt("process_id", tc::Int), tc::opt("client_timeout_sec", tc::Int),
                    {"os_pid", tc::Int, py::int_(-1)}},
                   api_get_socketline, "A new, unconnected WebSocketClient for the node's process.");
    b.method("get_str", request_params(), get_str,
             "Sends the request to one worker process: (text, OPResult); the text is '' on failure.");
    b.method("get_response", request_params(), get_response,
             "Sends the request to one worker process: the reply object (its op_result tells the outcome).");
    b.method("ping", {tc::opt("node"), tc::opt("process_id", tc::Int), tc::opt("socketline"),
                      {"reconnect", py::bool_(true)}, {"auto_shutdown", py::bool_(true)}},
             ping, "Pings one worker process: (round trip in seconds or None, OPResult).");
    b.method("view_logs",
             {{"view_tarvena_log", py::bool_(true)}, {"log_size_mb", py::int_(10)}, tc::opt("node"),
              tc::opt("process_id", tc::Int), tc::opt("socketline")},
             view_logs, "The worker's log text: (text or None, None, OPResult).");
    b.staticmethod("is_webs_error", {"op_result"}, is_webs_error,
                   "Whether a failed result came from the websocket layer.");
    b.method("get_df", request_params(), get_df,
             "Sends the request to one worker process: (data frame or None, meta or None, OPResult).");
    b.method("get_op_result", request_params(), get_op_result,
             "Sends the request to one worker process: its OPResult.");
    b.method("start_multipart_node_to_app",
             {"request", "node_to_app_receive_handler", tc::opt("node"), tc::opt("process_id", tc::Int),
              tc::opt("socketline"), {"reconnect", py::bool_(true)}, tc::opt("compress")},
             start_multipart_node_to_app,
             "Sends the request and hands every message of the worker's stream to the handler; the "
             "OPResult of the stream's end.");
}

void add_clone_op(tc::ClassBuilder& b) {
    // socketline comes first here, while the request operations put node and process_id before it.
    // Positional callers must mind the difference.
    b.staticmethod("clone_logs", {tc::opt("socketline"), tc::opt("node"), tc::opt("process_id", tc::Int)},
                   clone_logs, "Asks the worker to clone its logs: the failure message, or None.");
}

void add_ping_check_op(tc::ClassBuilder& b) {
    b.staticmethod("_check_for_ping_err", {"op_result"}, check_for_ping_err,
                   "Raises ConnectionError when a failed ping shows a certificate failure.");
}

}  // namespace gatewarden
