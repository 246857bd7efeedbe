// Running and recording steps: `run_step` (one step per request, recorded
// only after the worker reports success), the user's view of the recorded
// steps (list, delete by number, reset, replay) and the engine of a frame.
#include "taskwarden.hpp"

namespace taskwarden {
namespace {

// Unlike log_worksheet this takes the manager, not the handle, so callers that already hold one
// can use it directly.
py::object worksheet(py::handle mgr) {
    py::object sheet = tc::attr(mgr, "sheetkit");
    tc::host_assert(!sheet.is_none());
    return sheet;
}

// The order matters: the step runs on the worker first, and the step list and the activity log are
// touched after it has succeeded. A step that fails raises before either is changed.
void run_step(py::handle self, py::handle step, py::handle record_step) {
    py::object mgr = manager(self);
    // The manager's call takes a list, so the single step is wrapped in one.
    py::list one;
    one.append(step);
    py::object result;
    {
        // Covers just the run on the worker. The error text and the local recording need no
        // exchange, so they stay outside the block.
        ExchangeGuard exchange(tc::attr(mgr, "socketline"));
        result = mgr.attr("run_step_list_on_node")(one);
    }
    if (!tc::truthy(tc::attr(result, "success"))) {
        py::object msg = tc::attr(result, "msg");
        // A missing message becomes empty text, and details follow on a new line when there are
        // any, so the exception reads sensibly with either, both or neither.
        py::str text = msg.is_none() ? py::str("") : tc::to_text(msg);
        py::object details = tc::attr(result, "details");
        if (tc::truthy(details)) text = join_text({text, py::str("\n"), details});
        tc::raise(PyExc_SystemError, join_text({py::str("Error occurred while running step: "), text}));
    }
    // Replays pass record_step as false and skip this line, while the success entry below is
    // written in both cases.
    if (tc::truthy(record_step)) tc::attr(worksheet(manager(self)), "step_list").attr("append")(step);
    manager(self).attr("add_sys_log_success")(tc::step_entry_name(step));
}

py::object get_eng(py::handle df) { return tc::attr(name("TRVEng"), "get_eng")(df); }

// The numbers printed are positions in the current list, counted from 1, and are the ones
// delete_recorded_steps takes. They shift after a deletion, so the list should be shown again
// before deleting more.
void show_recorded_steps(py::handle self) {
    py::object steps = tc::attr(worksheet(manager(self)), "step_list");
    long number = 1;
    for (py::handle step : steps) {
        tc::print_stdout(py::make_tuple(
            join_text({py::int_(number), py::str(") "), step.attr("get_friendly_name")()})));
        ++number;
    }
}

// Goes through the old list once and collects the steps whose number was not given. Numbers refer
// to positions before the call, so deleting 1 and 3 of three steps keeps the second, in whatever
// order they are passed; repeating a number has no further effect.
void delete_recorded_steps(py::handle self, const tc::Args& extra) {
    py::object sheet = worksheet(manager(self));
    py::list steps = py::reinterpret_borrow<py::list>(tc::attr(sheet, "step_list"));
    py::tuple numbers = py::reinterpret_borrow<py::tuple>(extra.varargs);
    Py_ssize_t count = py::len(steps);
    py::object to_int = py::module_::import("builtins").attr("int");
    py::list kept;
    for (Py_ssize_t i = 0; i < count; ++i) {
        bool matched = false;
        for (py::handle arg : numbers) {
            py::object n = to_int(arg);
            // The number has to equal its own integer value, which rules out 2.5 (it becomes 2)
            // and the text "2" (2 does not equal it), while 2.0 passes. After that it has to lie
            // between 1 and the count.
            bool in_range = n.equal(arg) && PyObject_RichCompareBool(n.ptr(), py::int_(1).ptr(), Py_GE) == 1 &&
                            PyObject_RichCompareBool(n.ptr(), py::int_(count).ptr(), Py_LE) == 1;
            if (!in_range) {
                tc::raise(PyExc_AttributeError,
                          "Step number needs to be between 1 and " + std::to_string(count));
            }
            // The loop counts from 0 and the user from 1, hence the added 1.
            if (n.equal(py::int_(i + 1))) {
                matched = true;
                break;
            }
        }
        if (!matched) kept.append(steps[i]);
    }
    // Assigned once the loop is done, so a rejected number raises with the recorded steps
    // untouched. The sheet gets a new list, and references to the old one no longer follow it.
    sheet.attr("step_list") = kept;
}

// Replaces the whole worksheet, not just its step list, so a worksheet object obtained earlier is
// no longer the one the manager holds.
void reset_recorded_steps(py::handle self) {
    manager(self).attr("sheetkit") = name("Worksheet")();
}

void run_recorded_steps(py::handle self) {
    py::object steps = tc::attr(worksheet(manager(self)), "step_list");
    py::object run = self.attr("run_step");
    // Recording is turned off because the loop runs over the live step list; appending to it here
    // would lengthen the list while it is being read and the replay would not end. A step that
    // fails raises from run_step, and the ones after it are not run.
    for (py::handle step : steps) run(step, py::arg("record_step") = false);
}

}  // namespace

void add_step_ops(tc::ClassBuilder& c) {
    c.method("run_step", {"step", {"record_step", py::bool_(true)}}, run_step,
             "Runs one step on the worker process; on success records it (when `record_step`) and writes "
             "its success into the activity log. SystemError \"Error occurred while running step: ...\" "
             "when the worker reports a failure.");
    c.staticmethod("get_eng", {"df"}, get_eng, "The engine (TRVEng) of a data frame.");
    c.method("show_recorded_steps", {}, show_recorded_steps,
             "Prints the recorded steps, numbered from 1, with their descriptions.");
    c.method("delete_recorded_steps", {}, delete_recorded_steps,
             "Deletes recorded steps by their numbers (from 1); the worker is not told. AttributeError "
             "\"Step number needs to be between 1 and <count>\" for a number out of range or not whole.",
             tc::VAR_ARGS);
    c.method("reset_recorded_steps", {}, reset_recorded_steps,
             "Starts over with a new, empty worksheet (steps, activity log and sample go); the worker is not told.");
    c.method("run_recorded_steps", {}, run_recorded_steps,
             "Runs the recorded steps again on the worker, in order, without recording them again.");
}

}  // namespace taskwarden
