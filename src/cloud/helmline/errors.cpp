// The error rules: what an error OPResult says about a failed console reply.
//
// The console answers a failure with a JSON object whose "msg" (with "\n"
// written out for line breaks) and "details" are meant for the user. The
// caller's own failure text comes first, the server's message on the next
// line. Replies that are not such an object (a gateway's HTML page, an empty
// body) give "Connection error <status>" with the body as details. A 401
// marks the result unauthorized; a "CapacityError" in the message marks it a
// user error (the cluster has no room, nothing the system did wrong).
#include "helmline.hpp"

namespace helmline {
namespace {

py::str text_of(py::handle v) { return tc::to_text(v); }

// str(response.<name>), or "" when the reply cannot give it (the last resort
// of the rules must not fail on a broken reply).
py::object errors_reply_text(py::handle response, const char* name) {
    try {
        return tc::to_text(tc::attr(response, name));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::str("");
    }
}

py::object err_details(py::handle response, py::handle msg_in, py::handle details_in) {
    try {
        py::object body = tc::attr(response, "json")();
        py::object msg = py::reinterpret_borrow<py::object>(msg_in);
        py::object details = py::reinterpret_borrow<py::object>(details_in);
        bool is_object = PyDict_Check(body.ptr());
        if (is_object && body.contains("msg")) {
            py::object server = text_of(body[py::str("msg")]);
            server = tc::attr(server, "replace")(py::str("\\n"), py::str("\n"));
            msg = msg + py::str("\n") + server;
        }
        if (is_object && body.contains("details")) {
            py::object extra = body[py::str("details")];
            if (!PyUnicode_Check(extra.ptr())) tc::raise(PyExc_TypeError, "details of the reply is not text");
            details = details + extra;
        } else {
            details = details + tc::attr(response, "text");
        }
        return py::make_tuple(msg, details);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    try {
        py::object code = tc::attr(response, "status_code");
        if (!PyLong_Check(code.ptr())) tc::raise(PyExc_TypeError, "status code is not an integer");
        py::object body = tc::attr(response, "text");
        if (!PyUnicode_Check(body.ptr())) tc::raise(PyExc_TypeError, "reply text is not text");
        return py::make_tuple(py::str("Connection error ") + tc::to_text(code), body);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    return py::make_tuple(py::str("Unknown connection error."), py::str(""));
}

py::object exception_result(py::handle self, py::handle response, py::handle msg_in, py::handle details_in) {
    py::object codes = own("OPResultErrorCode");
    py::object error_code = tc::attr(codes, "UNKNOWN");
    py::object msg = py::reinterpret_borrow<py::object>(msg_in);
    py::object details = py::reinterpret_borrow<py::object>(details_in);
    py::object logger = logger_of(self);
    try {
        py::str log_text("");
        if (tc::truthy(msg)) log_text = log_text + py::str("\nMessage: ") + msg + py::str(" ");
        if (tc::truthy(details)) log_text = log_text + py::str("\nDetails: ") + details;
        tc::log(logger, "error",
                py::str("API returned an error. ") + log_text + py::str("\nResponse: ") +
                    tc::to_text(tc::attr(response, "text")));
        if (tc::attr(response, "status_code").equal(py::int_(401))) {
            error_code = tc::attr(codes, "UNAUTHORIZED_OPERATION");
        }
        py::object pair = tc::attr(self, "get_response_err_details")(response, msg, details);
        auto [new_msg, new_details] = tc::unpack2(pair);
        msg = new_msg;
        details = new_details;
        bool user_error = msg.contains("CapacityError");
        return own("OPResult")(py::arg("error") = true, py::arg("msg") = tc::attr(msg, "strip")(),
                               py::arg("details") = tc::attr(details, "strip")(),
                               py::arg("error_code") = error_code, py::arg("user_error") = user_error);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        py::object code = errors_reply_text(response, "status_code");
        tc::log(logger, "error", py::str("Could not parse API error response. Response status: ") + code, true);
        py::object full = tc::to_text(details) + errors_reply_text(response, "text") + py::str("\nResponse code:") + code;
        return own("OPResult")(py::arg("error") = true, py::arg("msg") = msg, py::arg("details") = full,
                               py::arg("error_code") = error_code);
    }
}

}  // namespace

void add_error_rules(tc::ClassBuilder& c) {
    c.staticmethod("get_response_err_details",
                   {"response", {"msg", tc::Str, py::str("")}, {"details", tc::Str, py::str("")}}, err_details,
                   "(msg, details) of a failed reply: the caller's texts with the server's 'msg' and 'details', "
                   "or ('Connection error <status>', body) when the body is not such a JSON object.");
    c.method("get_exception_op_result",
             {"response", {"msg", tc::Str, py::str("")}, {"details", tc::Str, py::str("")}}, exception_result,
             "The error OPResult of a failed reply (logged): UNAUTHORIZED_OPERATION for a 401, user_error "
             "when the message names 'CapacityError'.");
}

}  // namespace helmline
