// What happened in a process: the worksheet's activity log as text, the
// activity log written to the logger entry by entry, and the issues the
// worker reported (raising ProcessExecutionError when asked to).
#include "taskwarden.hpp"

namespace taskwarden {
namespace {

// Fetched afresh through the manager at each call rather than cached, because reset_recorded_steps
// puts a new worksheet on the manager. The assertion gives the log functions a worksheet they can
// use without testing for None.
py::object log_worksheet(py::handle self) {
    py::object sheet = tc::attr(manager(self), "sheetkit");
    tc::host_assert(!sheet.is_none());
    return sheet;
}

// The text is expected to carry line breaks as two characters, a backslash and an n. The replace
// turns them into real newlines, so a\nb in that escaped form comes back as two lines.
py::object activity_log_text(py::handle self) {
    py::object text = log_worksheet(self).attr("get_activity_text")();
    return text.attr("replace")("\\n", "\n");
}

// An empty issue list returns before the flag is looked at, so without issues nothing is logged or
// raised. The list is the one that _refresh_node_sheetkit_state appends to.
void show_issues(py::handle self, py::handle raise_error_on_issues) {
    py::object issues = tc::attr(self, "async_op_issue_list");
    if (py::len(issues) == 0) return;
    py::object log = logger(self);
    tc::log(log, "info", "Showing issues:");
    // The whole list is logged before the raise below, since the exception is created without
    // arguments and the log is where the messages can be read.
    for (py::handle issue : issues) tc::log(log, "error", tc::attr(issue, "msgs"));
    if (tc::truthy(raise_error_on_issues)) {
        tc::raise_object(tc::lookup("tarvenacore.exceptions", "ProcessExecutionError")());
    }
}

void show_logs(py::handle self, py::handle raise_error_on_issues) {
    py::object sheet = log_worksheet(self);
    py::object log = logger(self);
    tc::log(log, "info", "Displaying worker activity");
    py::object states = tc::lookup("tarvenacore.sheetkit", "ActivityState");
    for (py::handle entry : tc::attr(sheet, "activity_log_list")) {
        // Text first, then the time in brackets, for example: Data loaded (10:15).
        py::str line = join_text({tc::attr(entry, "activity_text"), py::str(" ("), tc::attr(entry, "log_time"),
                                  py::str(")")});
        py::object state = tc::attr(entry, "activity_state");
        if (state.equal(tc::attr(states, "SUCCESSFUL"))) {
            tc::log(log, "info", line);
        } else if (state.equal(tc::attr(states, "WARNING"))) {
            // The state picks the log level. An entry still in progress gets a prefix so that it
            // can be told from a failure, as both go out as errors; a state matching none of the
            // three named ones falls through to error as well.
            tc::log(log, "warning", line);
        } else if (state.equal(tc::attr(states, "IN_PROGRESS"))) {
            tc::log(log, "error", join_text({py::str("Still in progress: "), line}));
        } else {
            tc::log(log, "error", line);
        }
    }
    // Comes last because it may raise, and by then the activity entries are in the log. The call
    // goes through the Python attribute, so an override of show_issues on the handle's class is
    // respected.
    self.attr("show_issues")(raise_error_on_issues);
}

}  // namespace

void add_log_ops(tc::ClassBuilder& c) {
    c.method("get_sheetkit_activity_log", {}, activity_log_text, "The worksheet's activity log as text.");
    c.method("show_logs", {{"raise_error_on_issues", py::bool_(true)}}, show_logs,
             "Logs the worker activity entry by entry, then the issues (see show_issues).");
    c.method("show_issues", {{"raise_error_on_issues", py::bool_(true)}}, show_issues,
             "Logs the issues the worker reported; raises ProcessExecutionError when there are any and "
             "`raise_error_on_issues` is true.");
}

}  // namespace taskwarden
