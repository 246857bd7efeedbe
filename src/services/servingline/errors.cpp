// ApiErrorConverter: a failed model host reply as an error OPResult.
//
// The service answers a failure with a JSON object whose "msg" (line breaks
// may arrive written out as backslash-n) and "details" are meant for the
// user; the caller's own text comes first, the service's message on the next
// line. A body that is not such an object (a proxy's HTML page, an empty body)
// gives "Connection error <status>" with the body as details. A 401 marks the
// result unauthorised. Nothing about a malformed reply makes it raise.
#include "servingline.hpp"

namespace servingline {
namespace {

// `key in value`, with the host's rules (a number raises TypeError).
bool contains(py::handle value, const char* key) {
    int found = PySequence_Contains(value.ptr(), tc::interned(key));
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object concat(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object err_details(py::handle response, py::handle msg_in, py::handle details_in) {
    try {
        py::object body = tc::attr(response, "json")();
        py::object msg = py::reinterpret_borrow<py::object>(msg_in);
        py::object details = py::reinterpret_borrow<py::object>(details_in);
        if (contains(body, "msg")) {
            py::object server = tc::to_text(body[py::str("msg")]);
            server = tc::attr(server, "replace")(py::str("\\n"), py::str("\n"));
            msg = concat(msg, py::str("\n") + server);
        }
        if (contains(body, "details")) {
            details = concat(details, body[py::str("details")]);
        } else {
            details = concat(details, tc::attr(response, "text"));
        }
        return py::make_tuple(msg, details);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    try {
        py::object code = tc::attr(response, "status_code");
        py::object body = tc::attr(response, "text");
        return py::make_tuple(py::str("Connection error ") + tc::to_text(code), body);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    return py::make_tuple(py::str("Unknown connection error."), py::str(""));
}

// str(response.<name>), or "" when the reply cannot give it (the last resort
// must not fail on a broken reply).
py::object reply_text(py::handle response, const char* name) {
    try {
        return tc::to_text(tc::attr(response, name));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::str("");
    }
}

py::object exception_result(py::handle self, py::handle response, py::handle msg_in, py::handle details_in) {
    py::object codes = own("OPResultErrorCode");
    py::object error_code = tc::attr(codes, "UNKNOWN");
    py::object msg = py::reinterpret_borrow<py::object>(msg_in);
    py::object details = py::reinterpret_borrow<py::object>(details_in);
    try {
        if (tc::attr(response, "status_code").equal(py::int_(401))) {
            error_code = tc::attr(codes, "UNAUTHORIZED_OPERATION");
        }
        py::object pair = tc::attr(self, "get_response_err_details")(
            py::arg("response") = response, py::arg("msg") = msg, py::arg("details") = details);
        auto [new_msg, new_details] = tc::unpack2(pair);
        msg = new_msg;
        details = new_details;
        return own("OPResult")(py::arg("error") = true, py::arg("msg") = tc::attr(msg, "strip")(),
                               py::arg("details") = tc::attr(details, "strip")(),
                               py::arg("error_code") = error_code);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        py::object code = reply_text(response, "status_code");
        tc::log(tc::attr(self, "logger"), "error",
                py::str("Could not parse API error response. Response status: ") + code, true);
        py::object full = tc::to_text(details) + reply_text(response, "text") + py::str("\nResponse code:") + code;
        return own("OPResult")(py::arg("error") = true, py::arg("msg") = msg, py::arg("details") = full,
                               py::arg("error_code") = error_code);
    }
}

}  // namespace

void register_converter(py::module_& m) {
    tc::ClassBuilder c(m, "ApiErrorConverter");
    c.doc("Turns a failed model host reply into an error OPResult: the service's 'msg' and 'details' "
          "after the caller's texts, or 'Connection error <status>' when the body is not such a JSON object.");
    c.attr("logger", tc::logger("CORE"));
    c.staticmethod("get_response_err_details",
                   {"response", {"msg", tc::Str, py::str("")}, {"details", tc::Str, py::str("")}}, err_details,
                   "(msg, details) of a failed reply: the caller's texts with the service's 'msg' and 'details', "
                   "or ('Connection error <status>', body) when the body is not such a JSON object.");
    c.method("get_exception_op_result",
             {"response", {"msg", tc::Str, py::str("")}, {"details", tc::Str, py::str("")}}, exception_result,
             "The error OPResult of a failed reply; UNAUTHORIZED_OPERATION for a 401, else UNKNOWN.");
    c.build();
}

}  // namespace servingline
