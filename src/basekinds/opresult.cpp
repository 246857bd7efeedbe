// OPResult: the result record of every operation that can fail in an expected way.
#include "basekinds.hpp"

namespace basekinds {
namespace {

// Interned attribute names and status texts (immortal for the process).
struct Names {
    PyObject* process_uuid = PyUnicode_InternFromString("process_uuid");
    PyObject* user_error = PyUnicode_InternFromString("user_error");
    PyObject* status = PyUnicode_InternFromString("status");
    PyObject* msg = PyUnicode_InternFromString("msg");
    PyObject* details = PyUnicode_InternFromString("details");
    PyObject* error_code = PyUnicode_InternFromString("error_code");
    PyObject* error = PyUnicode_InternFromString("error");
    PyObject* dict = PyUnicode_InternFromString("__dict__");
    PyObject* st_success = PyUnicode_InternFromString("success");
    PyObject* st_warning = PyUnicode_InternFromString("warning");
    // The same interned text as the attribute name above, kept under its own name because here it
    // is a status value.
    PyObject* st_error = PyUnicode_InternFromString("error");
    PyObject* st_still_working = PyUnicode_InternFromString("still_working");
    PyObject* st_unknown = PyUnicode_InternFromString("unknown");
};

const Names& names() {
    // Built on the first call, which needs a running interpreter, and never deleted, so no
    // destructor touches Python objects at process exit.
    static const Names* n = new Names();
    return *n;
}

void set(py::handle obj, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object get(py::handle obj, PyObject* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// PyUnicode_GET_LENGTH does not check its argument, so v must be text or None. The initializer
// ensures this with check_str before it calls this function or capture.
bool nonempty_text(py::handle v) { return !v.is_none() && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

bool is_valid_status(py::handle s) {
    const Names& n = names();
    // Statuses are compared by their text, so a status that was decoded from JSON matches as well
    // as the interned object.
    for (PyObject* st : {n.st_success, n.st_warning, n.st_error, n.st_still_working, n.st_unknown}) {
        if (tc::text_equal(s, st)) return true;
    }
    return false;
}

// Argument positions, with self at 0 and the rest in the order of the parameter list in
// register_opresult. Both lists have to change together.
enum Param {
    SELF, UNKNOWN, SUCCESS, WARNING, ERROR, STILL_WORKING, STATUS, MSG, DETAILS, EXC_INFO,
    EXC_MSG_IN_DETAILS_ONLY, ERROR_CODE, PROCESS_UUID, USER_ERROR
};

// Message and details from the exception being handled.
void capture(py::object& msg, py::object& details, bool msg_in_details_only) {
    // Returns a new reference, or null when no exception is being handled, so the object below
    // takes it over without another increment.
    PyObject* raw = PyErr_GetHandledException();
    py::object exc = py::reinterpret_steal<py::object>(raw);  // may be null
    py::object summary;
    if (exc && !exc.is_none()) {
        summary = py::object(py::type::handle_of(exc).attr("__name__")) + py::str(" occurred: ") +
                  py::str(tc::format(exc));
    }
    // With "Save failed" and ValueError("bad") the message becomes "Save failed", a blank line and
    // "ValueError occurred: bad". When the flag is set, a message that has text stays as it is,
    // but an empty one is still replaced by the summary.
    if (!(msg_in_details_only && nonempty_text(msg))) {
        py::object m = nonempty_text(msg) ? py::object(msg + py::str("\n\n")) : py::object(py::str(""));
        if (summary) m = m + summary;
        msg = m;
    }
    // Details are put together as the caller's details, the summary and the traceback, with blank
    // lines between them. Unlike the message, they always get the traceback.
    py::object d = nonempty_text(details) ? py::object(details + py::str("\n\n")) : py::object(py::str(""));
    if (summary) d = d + summary + py::str("\n\n");
    details = d + tc::lookup("traceback", "format_exc")();
}

// A nonempty status text decides alone: the flags are then not read and exc_info captures nothing.
// Without it the flags are resolved into one of the five status texts, which is all that is stored
// of them.
py::object init(tc::Args& a) {
    py::handle self = a[SELF];
    py::handle status = a[STATUS];
    tc::check_str(status, "status", true);
    tc::check_str(a[MSG], "msg", true);
    tc::check_str(a[DETAILS], "details", true);
    tc::check_str(a[PROCESS_UUID], "process_uuid", true);
    const Names& n = names();
    set(self, n.process_uuid, a[PROCESS_UUID]);
    set(self, n.user_error, a[USER_ERROR]);

    py::object msg = py::reinterpret_borrow<py::object>(a[MSG]);
    py::object details = py::reinterpret_borrow<py::object>(a[DETAILS]);
    if (nonempty_text(status)) {
        // An unknown status stops here, before the status, message, details and error code are
        // stored.
        tc::host_assert(is_valid_status(status));
        set(self, n.status, status);
    } else {
        py::handle success_arg = a[SUCCESS];
        tc::truthy(a[UNKNOWN]);  // read like every flag; it only ever yields to another flag
        bool success = tc::truthy(success_arg);
        bool warning = tc::truthy(a[WARNING]);
        bool error = tc::truthy(a[ERROR]);
        bool still_working = tc::truthy(a[STILL_WORKING]);
        // Keeps "not given" apart from "given as false", which the rule for a lone false success
        // needs.
        bool error_given = !a[ERROR].is_none();
        // Capturing an exception counts as passing error=True, so combining it with success,
        // warning or still_working set to true fails the checks below.
        if (tc::truthy(a[EXC_INFO])) {
            capture(msg, details, tc::truthy(a[EXC_MSG_IN_DETAILS_ONLY]));
            error = true;
            error_given = true;
        }
        // Later rules win; at most one of the four flags may be true.
        PyObject* resolved = n.st_unknown;
        // No flags at all gives "unknown". success=False alone sets error and so ends as "error",
        // while success=False with warning=False stays "unknown", because then success was not the
        // only flag given.
        if (success) {
            resolved = n.st_success;
            tc::host_assert(!warning && !error && !still_working);
        } else if (!success_arg.is_none() && a[WARNING].is_none() && !error_given &&
                   a[STILL_WORKING].is_none()) {
            error = true;  // a lone false `success` means an error
        }
        if (warning) {
            resolved = n.st_warning;
            tc::host_assert(!success && !error && !still_working);
        }
        // Must stay after the success step, which may have turned error on.
        if (error) {
            resolved = n.st_error;
            tc::host_assert(!success && !warning && !still_working);
        }
        if (still_working) {
            resolved = n.st_still_working;
            tc::host_assert(!success && !warning && !error);
        }
        set(self, n.status, resolved);
    }
    set(self, n.msg, msg);
    set(self, n.details, details);
    set(self, n.error_code, a[ERROR_CODE]);
    return py::none();
}

// Compares the stored status with the given text and returns Python's own comparison result.
py::object status_is(tc::Args& a, PyObject* status) {
    PyObject* r = PyObject_RichCompare(get(a[0], names().status).ptr(), status, Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Serves the property setters; a[1] is the assigned value. The new status depends on that value
// alone and not on the old status: success = False stores "error", and error = False stores
// "success".
py::object set_status(tc::Args& a, PyObject* if_true, PyObject* if_false) {
    set(a[0], names().status, tc::truthy(a[1]) ? if_true : if_false);
    return py::none();
}

// The decoded keys become keyword arguments of OPResult, so a key that its initializer does not
// know is refused. The fields written by to_json carry the names of such arguments, and the saved
// status text takes precedence over any flags.
py::object from_json(tc::Args& a) {
    py::handle text = a[0];
    tc::check_str(text, "json_str");
    py::object decoded = tc::json_loads(text);
    // JSON null decodes to None. It is refused here with the message Python gives for None after
    // **, before the dict call can raise its own.
    if (decoded.is_none()) tc::raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    py::dict mapping = tc::lookup("builtins", "dict")(decoded);
    // A known error-code text comes back as its member (it still equals the text).
    PyObject* code = PyDict_GetItemString(mapping.ptr(), "error_code");
    if (code && PyUnicode_CheckExact(code)) {
        // is_unauthorized compares the error code by identity, so a plain text has to be turned
        // back into the enumeration member for that test to succeed after a round trip.
        py::object codes = tc::lookup("tarvenacore.basekinds", "OPResultErrorCode");
        py::dict members = codes.attr("_value2member_map_");
        PyObject* member = PyDict_GetItemWithError(members.ptr(), code);
        if (member) {
            mapping["error_code"] = py::reinterpret_borrow<py::object>(member);
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    py::object cls = tc::lookup("tarvenacore.basekinds", "OPResult");
    PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), mapping.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object msgs(tc::Args& a) {
    const Names& n = names();
    py::object msg = get(a[0], n.msg);
    py::object details = get(a[0], n.details);
    // Details decide the form: message "Failed" with details "x" gives "Failed", a line break and
    // "Details: x". Without details the message is returned alone, and with neither the result is
    // an empty text.
    if (tc::truthy(details)) return tc::to_text(msg) + py::str("\nDetails: ") + tc::to_text(details);
    if (tc::truthy(msg)) {
        // The message attribute can be reassigned after construction, so its type is checked again
        // before it is returned as text.
        if (!PyUnicode_Check(msg.ptr())) {
            tc::raise(PyExc_TypeError, std::string("Expected unicode, got ") + Py_TYPE(msg.ptr())->tp_name);
        }
        return msg;
    }
    return py::str("");
}

// Status error, message "Failed" and details "x" give "ERROR: Failed", then a line "Details:" and
// a line "x". Empty parts are left out, so a bare success prints as "SUCCESS".
py::object to_str(tc::Args& a) {
    const Names& n = names();
    py::object out = py::str("");
    py::object msg = get(a[0], n.msg);
    if (tc::truthy(msg)) out = out + py::str(": ") + msg;
    py::object details = get(a[0], n.details);
    if (tc::truthy(details)) out = out + py::str("\nDetails:\n") + details;
    return get(a[0], n.status).attr("upper")() + out;
}

py::object is_unauthorized(tc::Args& a) {
    const Names& n = names();
    py::object error = get(a[0], n.error);
    // The comparison result is returned as it is when it is false, so the error code is not read
    // for other statuses.
    if (!tc::truthy(error)) return error;
    py::object code = get(a[0], n.error_code);
    if (code.is_none()) return py::bool_(false);
    py::object member = tc::lookup("tarvenacore.basekinds", "OPResultErrorCode").attr("UNAUTHORIZED_OPERATION");
    // Identity test: a plain text equal to the member's value does not count.
    return py::bool_(code.ptr() == member.ptr());
}

}  // namespace

// The enumeration is registered under the name that from_json and is_unauthorized look up when
// they are called.
void register_opresult(py::module_& m) {
    tc::str_enum(m, "OPResultErrorCode",
                 {"OPT_IN_REQUIRED", "DRY_RUN_OPERATION", "UNAUTHORIZED_OPERATION", "ACCESS_DENIED",
                  "SSO_ERROR", "UNKNOWN"})
        .doc("Failures that callers must tell apart from the rest.")
        .build();

    py::object no = py::bool_(false);
    tc::ClassBuilder c(m, "OPResult");
    c.doc("Result of an operation: status, message, details and error code.");
    // The flags default to None and not to false, because init has to tell an omitted flag from
    // one given as false. The order must match the Param positions.
    c.init({tc::opt("unknown"), tc::opt("success"), tc::opt("warning"), tc::opt("error"),
            tc::opt("still_working"), tc::opt("status"), tc::opt("msg"), tc::opt("details"),
            tc::opt("exc_info"), tc::Param("exc_msg_in_details_only", no), tc::opt("error_code"),
            tc::opt("process_uuid"), tc::Param("user_error", no)},
           init,
           "Builds a result from status flags, a status text, or the exception being handled "
           "(exc_info=True).");
    // Writes the instance dictionary. The status properties live on the class, so the text holds
    // the stored status but no separate success or error field.
    c.method("to_json", {}, [](tc::Args& a) {
        return tc::json_dumps(get(a[0], names().dict));
    }, "The JSON text of the result's fields.");
    c.staticmethod("from_json", {"json_str"}, from_json, "Rebuilds a result from its JSON text.");
    c.property("success", [](tc::Args& a) { return status_is(a, names().st_success); },
               [](tc::Args& a) { return set_status(a, names().st_success, names().st_error); });
    c.property("warning", [](tc::Args& a) { return status_is(a, names().st_warning); },
               [](tc::Args& a) { return set_status(a, names().st_warning, names().st_success); });
    c.property("error", [](tc::Args& a) { return status_is(a, names().st_error); },
               [](tc::Args& a) { return set_status(a, names().st_error, names().st_success); });
    // Registered without a setter, unlike the three properties above.
    c.property("still_working", [](tc::Args& a) { return status_is(a, names().st_still_working); });
    c.property("msgs", msgs, nullptr, "The message with its details, as one text.");
    c.property("is_unauthorized", is_unauthorized, nullptr,
               "Whether this is an error for an unauthorised operation.");
    c.method("__str__", {}, to_str);
    c.build();
}

}  // namespace basekinds
