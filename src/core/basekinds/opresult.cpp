// OPResult: the result record of every operation that can fail in an expected way.
#include "basekinds.hpp"

namespace basekinds {
namespace {

// The status texts, in the order they are validated.
constexpr const char* kSuccess = "success";
constexpr const char* kWarning = "warning";
constexpr const char* kError = "error";
constexpr const char* kStillWorking = "still_working";
constexpr const char* kUnknown = "unknown";

void set(py::handle obj, const char* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), tc::interned(name), value.ptr()) < 0) throw py::error_already_set();
}

// The result takes a reference of its own to the interned text, so releasing it leaves the
// interned one intact.
py::object status_text(const char* status) { return py::reinterpret_borrow<py::object>(tc::interned(status)); }

// None and the empty text both count as not given. The constructor uses this to choose between
// status text and flags, and capture to decide whether a separator is needed.
bool nonempty_text(py::handle v) { return !v.is_none() && tc::chars(v).length > 0; }

bool is_valid_status(py::handle s) {
    for (const char* st : {kSuccess, kWarning, kError, kStillWorking, kUnknown}) {
        if (tc::text_equal(s, tc::interned(st))) return true;
    }
    return false;
}

// Message and details from the exception being handled.
void capture(py::object& msg, py::object& details, bool msg_in_details_only) {
    // This is the exception an enclosing except block is handling, not one being raised now. It
    // comes as a new reference, which the steal below takes over.
    PyObject* raw = PyErr_GetHandledException();
    py::object exc = py::reinterpret_steal<py::object>(raw);  // may be null
    py::object summary;
    if (exc && !exc.is_none()) {
        // A ValueError with the text "bad" gives "ValueError occurred: bad".
        summary = py::object(py::type::handle_of(exc).attr("__name__")) + py::str(" occurred: ") +
                  py::str(tc::format(exc));
    }
    // The flag protects only a message the caller really gave; with an empty one the summary
    // becomes the message even when the flag is set. Otherwise "Save failed" becomes "Save
    // failed", a blank line, then the summary.
    if (!(msg_in_details_only && nonempty_text(msg))) {
        py::object m = nonempty_text(msg) ? py::object(msg + py::str("\n\n")) : py::object(py::str(""));
        if (summary) m = m + summary;
        msg = m;
    }
    // Details are put together in the order the caller's own text, the summary, the traceback, and
    // this happens whatever exc_msg_in_details_only says.
    py::object d = nonempty_text(details) ? py::object(details + py::str("\n\n")) : py::object(py::str(""));
    if (summary) d = d + summary + py::str("\n\n");
    details = d + tc::lookup("traceback", "format_exc")();
}

// The status flags of the constructor, as the caller passed them.
struct Flags {
    // These handles own nothing: they are borrowed from the constructor's arguments and must not
    // outlive that call.
    py::handle unknown, success, warning, error, still_working, exc_info, exc_msg_in_details_only;
};

// The status the flags give (later rules win; at most one of the four flags
// may be true). With `exc_info` the message and details are taken from the
// exception being handled.
const char* resolve_status(const Flags& f, py::object& msg, py::object& details) {
    tc::truthy(f.unknown);  // read like every flag; it only ever yields to another flag
    bool success = tc::truthy(f.success);
    bool warning = tc::truthy(f.warning);
    bool error = tc::truthy(f.error);
    bool still_working = tc::truthy(f.still_working);
    // Kept apart from the truth value because error=False and an omitted error are both false, yet
    // only the omitted one leaves a false `success` standing alone.
    bool error_given = !f.error.is_none();
    // Capturing turns the result into an error before the rules below run, so exc_info together
    // with a true success, warning or still_working fails their assertions.
    if (tc::truthy(f.exc_info)) {
        capture(msg, details, tc::truthy(f.exc_msg_in_details_only));
        error = true;
        error_given = true;
    }
    const char* resolved = kUnknown;
    if (success) {
        resolved = kSuccess;
        tc::host_assert(!warning && !error && !still_working);
    } else if (!f.success.is_none() && f.warning.is_none() && !error_given && f.still_working.is_none()) {
        // Only the flag is set here; the error block below turns it into the status. success=False
        // alone gives "error", but success=False with warning=False gives "unknown", since a
        // second flag was passed.
        error = true;  // a lone false `success` means an error
    }
    if (warning) {
        resolved = kWarning;
        tc::host_assert(!success && !error && !still_working);
    }
    if (error) {
        resolved = kError;
        tc::host_assert(!success && !warning && !still_working);
    }
    if (still_working) {
        resolved = kStillWorking;
        tc::host_assert(!success && !warning && !error);
    }
    return resolved;
}

void init(py::handle self, py::handle unknown, py::handle success, py::handle warning, py::handle error,
          py::handle still_working, py::handle status, py::handle msg, py::handle details, py::handle exc_info,
          py::handle exc_msg_in_details_only, py::handle error_code, py::handle process_uuid,
          py::handle user_error) {
    set(self, "process_uuid", process_uuid);
    set(self, "user_error", user_error);
    // Local owners are needed because capture may replace both texts. They are stored on the
    // object only after the status is resolved, so that the captured text is what gets saved.
    py::object message = py::reinterpret_borrow<py::object>(msg);
    py::object text = py::reinterpret_borrow<py::object>(details);
    // A status text takes precedence over the flags: they are then not read, and exc_info captures
    // nothing. An empty status text falls back to the flags.
    if (nonempty_text(status)) {
        tc::host_assert(is_valid_status(status));
        set(self, "status", status);
    } else {
        Flags flags{unknown, success, warning, error, still_working, exc_info, exc_msg_in_details_only};
        set(self, "status", status_text(resolve_status(flags, message, text)));
    }
    set(self, "msg", message);
    set(self, "details", text);
    set(self, "error_code", error_code);
}

// The status is read afresh at each call, so the properties built on this follow a later change of
// the field at once.
py::object status_is(py::handle self, const char* status) {
    PyObject* r = PyObject_RichCompare(tc::attr(self, "status").ptr(), tc::interned(status), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Getter of a status property: whether the status is `Status`.
template <const char* const* Status>
py::object is_status(py::handle self) {
    return status_is(self, *Status);
}

// Setter of a status property: a true value sets `IfTrue`, a false one `IfFalse`.
template <const char* const* IfTrue, const char* const* IfFalse>
void set_status(py::handle self, py::handle value) {
    set(self, "status", status_text(tc::truthy(value) ? *IfTrue : *IfFalse));
}

// The stored fields are written, not the properties derived from them. Their names are also
// constructor parameters, which is what lets from_json pass them back as keywords; an extra
// attribute set on the object would be written too and then be refused there.
py::object to_json(py::handle self) { return tc::json_dumps(tc::attr(self, "__dict__")); }

py::object from_json(py::handle json_str) {
    py::object decoded = tc::json_loads(json_str);
    if (decoded.is_none()) tc::raise(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    // Making a dict gives a mapping that can be changed below, and raises for JSON such as a bare
    // number that cannot become one.
    py::dict mapping = tc::lookup("builtins", "dict")(decoded);
    // A known error-code text comes back as its member (it still equals the text).
    PyObject* code = PyDict_GetItemString(mapping.ptr(), "error_code");
    // is_unauthorized compares the code by identity, so a plain text has to be turned back into
    // its member here. A text that no member has stays as it is.
    if (code && PyUnicode_CheckExact(code)) {
        py::object codes = tc::lookup("tarvenacore.basekinds", "OPResultErrorCode");
        py::dict members = codes.attr("_value2member_map_");
        // A null result means either an absent key or a failed lookup, and only the error
        // indicator checked below tells them apart. The member is a borrowed reference.
        PyObject* member = PyDict_GetItemWithError(members.ptr(), code);
        if (member) {
            mapping["error_code"] = py::reinterpret_borrow<py::object>(member);
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    py::object cls = tc::lookup("tarvenacore.basekinds", "OPResult");
    // The constructor runs again with the fields as keywords, so a non-empty status is validated
    // anew and a key that is no parameter raises TypeError.
    PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), mapping.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// With details the message is converted to text and both are joined; without them the message is
// returned as it is and must be a str. When both are empty the result is the empty text.
py::object msgs(py::handle self) {
    py::object msg = tc::attr(self, "msg");
    py::object details = tc::attr(self, "details");
    if (tc::truthy(details)) return tc::to_text(msg) + py::str("\nDetails: ") + tc::to_text(details);
    if (tc::truthy(msg)) {
        if (!PyUnicode_Check(msg.ptr())) {
            tc::raise(PyExc_TypeError, std::string("Expected unicode, got ") + Py_TYPE(msg.ptr())->tp_name);
        }
        return msg;
    }
    return py::str("");
}

// Empty parts are left out along with their labels: status "error" with the message "disk full"
// and no details gives "ERROR: disk full".
py::object to_str(py::handle self) {
    py::object out = py::str("");
    py::object msg = tc::attr(self, "msg");
    if (tc::truthy(msg)) out = out + py::str(": ") + msg;
    py::object details = tc::attr(self, "details");
    if (tc::truthy(details)) out = out + py::str("\nDetails:\n") + details;
    return tc::attr(self, "status").attr("upper")() + out;
}

// When the status is not an error, the false value of the `error` property is handed back
// directly. The code must be the enum member itself; an equal plain text stored as error_code does
// not count.
py::object is_unauthorized(py::handle self) {
    py::object error = tc::attr(self, "error");
    if (!tc::truthy(error)) return error;
    py::object code = tc::attr(self, "error_code");
    if (code.is_none()) return py::bool_(false);
    py::object member = tc::lookup("tarvenacore.basekinds", "OPResultErrorCode").attr("UNAUTHORIZED_OPERATION");
    return py::bool_(code.is(member));
}

}  // namespace

void register_opresult(py::module_& m) {
    tc::str_enum(m, "OPResultErrorCode",
                 {"OPT_IN_REQUIRED", "DRY_RUN_OPERATION", "UNAUTHORIZED_OPERATION", "ACCESS_DENIED",
                  "SSO_ERROR", "UNKNOWN"})
        .doc("Failures that callers must tell apart from the rest.")
        .build();

    py::object no = py::bool_(false);
    tc::ClassBuilder c(m, "OPResult");
    c.doc("Result of an operation: status, message, details and error code.");
    // the flags are read by their truth value, the error code stored as passed
    const tc::Type flag = tc::Bool.unchecked();
    const tc::Type code = tc::Type::cls("tarvenacore.basekinds", "OPResultErrorCode").unchecked();
    // The order here mirrors the parameters of init, to which the values are handed by position;
    // change both together.
    c.init({tc::opt("unknown", flag), tc::opt("success", flag), tc::opt("warning", flag), tc::opt("error", flag),
            tc::opt("still_working", flag), tc::opt("status", tc::Str), tc::opt("msg", tc::Str),
            tc::opt("details", tc::Str), tc::opt("exc_info", flag), {"exc_msg_in_details_only", flag, no},
            tc::opt("error_code", code), tc::opt("process_uuid", tc::Str), {"user_error", no}},
           init,
           "Builds a result from status flags, a status text, or the exception being handled "
           "(exc_info=True).");
    c.method("to_json", {}, to_json, "The JSON text of the result's fields.");
    c.staticmethod("from_json", {{"json_str", tc::Str}}, from_json, "Rebuilds a result from its JSON text.");
    // The template arguments are addresses of the status constants, since a string literal cannot
    // be one. Assigning False also overwrites whatever status was there: success=False gives
    // "error", while warning=False or error=False gives "success".
    c.property("success", is_status<&kSuccess>, set_status<&kSuccess, &kError>);
    c.property("warning", is_status<&kWarning>, set_status<&kWarning, &kSuccess>);
    c.property("error", is_status<&kError>, set_status<&kError, &kSuccess>);
    // No setter is given, so this status can be set only through the constructor or the `status`
    // field.
    c.property("still_working", is_status<&kStillWorking>);
    c.property("msgs", msgs, nullptr, "The message with its details, as one text.");
    c.property("is_unauthorized", is_unauthorized, nullptr,
               "Whether this is an error for an unauthorised operation.");
    c.method("__str__", {}, to_str);
    c.annotate_declared({{"__init__", tc::NoneResult},
                         {"to_json", tc::Str},
                         {"from_json", tc::Type::cls("tarvenacore.basekinds", "OPResult")},
                         {"__str__", tc::Str}});
    c.build();
}

}  // namespace basekinds
