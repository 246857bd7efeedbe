// Closing an operation with a result that is also an activity entry, the
// name entries are written under, and whether other users commented.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

// Joins both texts for the activity log. Message "Saved" with details "a.csv" gives "Saved", a
// line break and "Details: a.csv"; None or empty details give "Saved" alone.
py::object entry_text(py::handle msg, py::handle details) {
    py::object text = tc::to_text(msg);
    if (!details.is_none() && tc::chars(details).length > 0) {
        text = text + py::str("\nDetails: ") + details;
    }
    return text;
}

// The entry is written first, through the method on `self`, so an override of it takes effect. If
// writing raises, no result is returned. The result carries message and details apart, not the
// joined text of the entry.
py::object success(py::handle self, py::handle msg, py::handle details) {
    self.attr("add_sys_log_success")(entry_text(msg, details));
    py::kwargs kw;
    kw["success"] = true;
    kw["msg"] = msg;
    kw["details"] = details;
    return op_result(kw);
}

// Built like success, but it sets the `error` field and leaves `success` to the default of the
// result class.
py::object error(py::handle self, py::handle msg, py::handle details) {
    self.attr("add_sys_log_err")(entry_text(msg, details));
    py::kwargs kw;
    kw["error"] = true;
    kw["msg"] = msg;
    kw["details"] = details;
    return op_result(kw);
}

// Read from the global settings at each access; the manager keeps no copy that could go stale.
py::object current_username(py::handle) { return tc::attr(own("basesettings_glbl"), "current_username"); }

py::object has_others_comment(py::handle self) {
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    // The walk ends at the first comment that is not the current user's. An empty log, or one
    // without comments, gives False.
    for (py::handle entry : py::reinterpret_borrow<py::iterable>(tc::attr(sheetkit, "activity_log_list"))) {
        // Entries that are not comments are skipped before their owner is asked for, so system
        // entries do not count as another user's.
        if (!tc::truthy(tc::attr(entry, "is_comment"))) continue;
        if (!tc::truthy(entry.attr("belongs_to")(tc::attr(self, "_current_username")))) return py::bool_(true);
    }
    return py::bool_(false);
}

}  // namespace

void add_results(tc::ClassBuilder& c) {
    c.property("has_others_comment_in_activities", has_others_comment, nullptr,
               "Whether the activity log holds a comment of another user (or of no user).");
    c.method("success", {tc::opt("msg", tc::Str), tc::opt("details", tc::Str)}, success,
             "Adds a successful system entry (the message, then the details when there are any) and returns "
             "a success result with `msg` and `details` as given.");
    c.method("error", {tc::opt("msg", tc::Str), tc::opt("details", tc::Str)}, error,
             "Adds an error system entry and returns an error result with `msg` and `details` as given.");
    c.property("_current_username", current_username, nullptr, "The name of the user running this process.");
}

}  // namespace sheetdesk
