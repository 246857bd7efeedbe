// The request calls: one request, its reply as a reply object, a result or a
// text. They never raise for a failed exchange: the failure becomes an error
// OPResult (KeyboardInterrupt and SystemExit pass through).
#include "socketline.hpp"

namespace socketline {
namespace {

// Returns the (body, custom dictionary, OPResult) tuple; the callers here use items 0 and 2 only.
// The multi-part flags and retry_connecting are not passed, so they keep their defaults: no
// multi-part start, and refused connections are retried.
py::object primitive(py::handle self, py::handle request, py::handle reconnect, py::handle compress) {
    return call_method(self, "_api_primitive", {request}, {{"reconnect", reconnect}, {"compress", compress}});
}

py::object empty_response(py::handle op_result) {
    return tc::lookup("tarvenacore.api_base", "EmptyResponse")(py::arg("op_result") = op_result);
}

// Builds the start of an error message; `what` brings its own leading space. A request named Ping
// with " API to get response. Error: " gives "Could not run Ping API to get response. Error: ", to
// which the caller adds the error text.
py::str could_not_run(py::handle request, const char* what) {
    return py::str(py::str("Could not run ") + tc::to_text(request.attr("name")) + py::str(what));
}

// Turns a JSON body into a reply object. The checks run from the outside in: text, meta_type,
// meta_name, then the class itself. Each failure is raised, and api_get_response turns it into an
// error result.
py::object decode_response(py::handle self, py::handle body, py::handle result, bool skip) {
    if (!PyUnicode_Check(body.ptr())) tc::raise(PyExc_SystemError, "Expecting none or a string response object");
    py::object parsed = tc::json_loads(body);
    py::object meta_type = parsed[py::str("meta_type")];
    if (!py::str("Response").equal(meta_type)) tc::raise(PyExc_SystemError, "Did not receive an TRV response json");
    py::str name = tc::to_text(parsed[py::str("meta_name")]);
    if (py::len(name) == 0) tc::raise(PyExc_SystemError, "Could not locate Response name");
    py::object reply = self.attr("_create_response_obj")(name, parsed);
    if (!skip && debug_on(self)) debug(self, py::str("Returning ") + py::str(py::type::of(reply).attr("__name__")));
    // Set after construction, so the result from the message footer replaces any op_result that
    // from_dict may have stored.
    reply.attr("op_result") = result;
    return reply;
}

py::object api_get_response(py::handle self, py::handle request, py::handle reconnect, py::handle auto_shutdown,
                            py::handle compress) {
    bool skip = skip_logging(request);
    py::object reply, result;
    try {
        py::tuple got = primitive(self, request, reconnect, compress);
        // Taken before the body is decoded, but the catch block overwrites it: a reply that
        // arrived well and cannot be decoded is reported as an error.
        result = got[2];
        py::object body = got[0];
        // Only None and empty text count as no body, and the EmptyResponse then carries the
        // reply's own result, success or not. An empty bytes body goes on to decode_response,
        // which refuses it.
        if (body.is_none() || (PyUnicode_Check(body.ptr()) && py::len(body) == 0)) {
            reply = empty_response(result);
        } else {
            reply = decode_response(self, body, result, skip);
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        result = error_result(e, py::str(could_not_run(request, " API to get response. Error: ") + error_text(e)));
        reply = empty_response(result);
    }
    if (tc::truthy(auto_shutdown)) self.attr("disconnect")();
    // Requests on the skip list are not logged here, whereas the two calls below log whatever the
    // request is.
    if (!skip) self.attr("_verbose_log_op_result")(result);
    return reply;
}

py::object api_get_op_result(py::handle self, py::handle request, py::handle reconnect, py::handle auto_shutdown,
                             py::handle compress) {
    py::object result;
    try {
        py::tuple got = primitive(self, request, reconnect, compress);
        result = got[2];
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        py::str cls = py::str(py::handle(e.type()).attr("__name__"));
        // The message names only the exception class, as in "Could not run Ping API
        // (TimeoutError)"; the other calls append the error text instead.
        result = error_result(e, py::str(could_not_run(request, " API (") + cls + py::str(")")));
    }
    if (tc::truthy(auto_shutdown)) call_method(self, "disconnect", {});
    call_method(self, "_verbose_log_op_result", {result});
    return result;
}

// The body is handed on without a type check, so a binary reply comes back as bytes. An empty
// reply is an empty body, which keeps it distinct from the None of a failed exchange.
py::object api_get_str(py::handle self, py::handle request, py::handle reconnect, py::handle auto_shutdown,
                       py::handle compress) {
    py::object body = py::none(), result;
    try {
        py::tuple got = primitive(self, request, reconnect, compress);
        body = got[0];
        result = got[2];
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        body = py::none();
        result = error_result(e, py::str(could_not_run(request, " API to receive string. Error: ") + error_text(e)));
    }
    if (tc::truthy(auto_shutdown)) self.attr("disconnect")();
    self.attr("_verbose_log_op_result")(result);
    return py::make_tuple(body, result);
}

// The reply class is looked up only among the response classes of api_def.
py::object create_response_obj(py::handle name, py::handle dict) {
    py::object api_def = tc::module("tarvenacore.api_def");
    py::str cls_name = py::str(py::reinterpret_borrow<py::object>(name) + py::str("Response"));
    py::object cls = py::getattr(api_def, cls_name, py::none());
    py::object base = tc::lookup("tarvenacore.api_base", "TRVResponse");
    // The name comes out of the reply, so the attribute found must be a class and a strict
    // subclass of TRVResponse before anything on it is called. PyType_Check comes before the
    // subclass test, which needs a class. A missing attribute became None above and ends in the
    // same AttributeError.
    bool is_reply_class = !cls.is_none() && PyType_Check(cls.ptr()) && !cls.is(base) &&
                          PyObject_IsSubclass(cls.ptr(), base.ptr()) == 1;
    if (!is_reply_class) {
        tc::raise(PyExc_AttributeError,
                  py::str("module 'tarvenacore.api_def' has no response class '{}'").format(cls_name));
    }
    return cls.attr("from_dict")(dict);
}

// The warning flag is tested first, so a result with both flags set is logged as a warning. A
// result with neither logs nothing.
void verbose_log_op_result(py::handle self, py::handle op_result) {
    if (tc::truthy(tc::attr(op_result, "warning"))) {
        debug(self, py::str("Connection warning: ") + tc::to_text(op_result.attr("msgs")));
    } else if (tc::truthy(tc::attr(op_result, "error"))) {
        debug(self, py::str("Connection error: ") + tc::to_text(op_result.attr("msgs")));
    }
}

// The order matches the parameters after self in the three functions that share this list, so
// change them together. A compress left as None lets _api_primitive decide by the length of the
// request text.
std::vector<tc::Param> request_params() {
    return {"request", {"reconnect", tc::Bool, py::bool_(true)}, {"auto_shutdown", tc::Bool, py::bool_(true)},
            tc::opt("compress", tc::Bool)};
}

}  // namespace

void add_request_ops(tc::ClassBuilder& b) {
    b.staticmethod("_create_response_obj", {{"trv_response_name", tc::Str}, {"trv_response_dict", tc::Dict}},
                   create_response_obj,
                   "The reply object of class '<name>Response' of tarvenacore.api_def, built by its from_dict.");
    b.method("api_get_response", request_params(), api_get_response,
             "Sends the request; the reply as a reply object (EmptyResponse for a reply without body or a "
             "failed exchange), its op_result set. Never raises for a failed exchange.");
    b.method("api_get_op_result", request_params(), api_get_op_result,
             "Sends the request; the reply's OPResult. Never raises for a failed exchange.");
    b.method("api_get_str", request_params(), api_get_str,
             "Sends the request; (reply body, OPResult), the body None when the exchange failed.");
    // api_get_df in frames.cpp reaches this function through the class attribute, so the
    // registered name must stay as it is.
    b.method("_verbose_log_op_result", {"op_result"}, verbose_log_op_result,
             "Logs a warning or error result at debug level.");
}

}  // namespace socketline
