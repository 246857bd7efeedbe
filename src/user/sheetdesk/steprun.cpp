// One step run on this machine against the worksheet's frame, and the reset
// of the worksheet to its loaded state.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

py::object run_step(py::handle self, py::handle step, py::handle dpc, py::handle record_step) {
    try {
        // Made inside the try, so a runner that cannot be created ends in an error result like a
        // failing step. A caller with a list of steps can pass one runner for all of them.
        py::object runner = dpc.is_none() ? own("TableCraftC")() : py::reinterpret_borrow<py::object>(dpc);
        py::object timer = tc::attr(self, "timer");
        // Started before the wait and the authorisation, so the seconds in the success entry
        // include both.
        timer.attr("start")();
        py::object sheetkit = tc::attr(self, "sheetkit");
        tc::host_assert(!sheetkit.is_none());
        // There is one wait and no second check. The frame is read anew for the runner call below,
        // so one set during the wait is the one used.
        if (tc::attr(sheetkit, "df").is_none()) {
            // a reset may be between releasing the frame and setting its copy
            tc::log(logger_of(self), "warning", "Worksheet does not have df?");
            tc::lookup("time", "sleep")(own("MISSING_DF_WAIT_SEC"));
        }
        // The pair is the step to run and the outcome of the authorisation. From here the runner
        // and the record use `used`, while messages are made from `step`.
        auto [used, auth] = tc::unpack2(self.attr("_handle_auth")(step));
        // A refused authorisation is returned as it is: the frame and the step list stay
        // untouched, and no entry is added here.
        if (!tc::truthy(tc::attr(auth, "success"))) return auth;
        // The frame is replaced after the runner has returned. When the runner raises, the
        // worksheet keeps the frame object it had, and the step is not recorded.
        sheetkit.attr("df") = runner.attr("run_step")(tc::attr(sheetkit, "df"), used);
        // Appends to the worksheet's own list in place. A caller walking that same list would see
        // it grow, which is why run_step_list walks a snapshot.
        if (tc::truthy(record_step)) tc::attr(sheetkit, "step_list").attr("append")(used);
        // entries and results tell about the step as its cleared copy does
        py::object msg = tc::step_entry_name(step) + py::str(" completed in ") +
                         tc::to_text(timer.attr("seconds_passed")()) + py::str(" seconds");
        return self.attr("success")(msg);
    } catch (py::error_already_set& e) {
        // Interrupts and errors that must propagate are not turned into results, so a run can
        // still be stopped from outside.
        if (tc::must_propagate(e) || !e.matches(PyExc_Exception)) throw;
        tc::HandledScope handled(e);
        // The error's text passes through step_entry_text together with the step, as the traceback
        // does below, before either reaches the log or the result.
        py::object msg = tc::step_entry_name(step) + py::str(" failed (") +
                         tc::step_entry_text(step, tc::to_text(e.value())) + py::str(")");
        // The traceback call is given no exception, so it has to run while `handled` is still in
        // scope.
        py::object details = tc::step_entry_text(step, own("Err").attr("get_err_traceback")());
        return self.attr("error")(py::arg("msg") = msg, py::arg("details") = details);
    }
}

// Works from original_df, which must still be there. The frame is restored first, then the step
// list is cut down, and the views are rebuilt last from that state.
void reset_steps(py::handle self) {
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    py::object original = tc::attr(sheetkit, "original_df");
    // Checked before the current frame is let go, so a worksheet without its loaded frame fails
    // here and keeps the frame it has.
    tc::host_assert(!original.is_none());
    // the current frame goes first, so the old frame and the copy are never held together
    sheetkit.attr("df") = py::none();
    // A copy, so that steps run later do not work on the loaded frame itself and another reset can
    // start from it.
    sheetkit.attr("df") = original.attr("copy")();
    py::list kept;
    py::object is_load = tc::attr(own("StepType"), "is_load_step");
    for (py::handle step : py::reinterpret_borrow<py::iterable>(tc::attr(sheetkit, "step_list"))) {
        py::object kind = tc::attr(step, "step_type");
        tc::host_assert(!kind.is_none());
        // Load steps are kept wherever they stand, in their order: load, filter, load leaves the
        // two loads.
        if (tc::truthy(is_load(kind))) kept.append(step);
    }
    // A new list takes the place of the old one; whoever still holds the old list sees no change
    // in it.
    sheetkit.attr("step_list") = kept;
    self.attr("reset_col_view_stat_list")();
}

}  // namespace

void add_step_run(tc::ClassBuilder& c) {
    c.method("run_step",
             {{"step", tc::Type::cls("tarvenacore.steps", "Step")}, tc::opt("dpc"), {"record_step", py::bool_(true)}},
             run_step,
             "Runs one step on the worksheet's frame with the step runner `dpc` (a new one when None), after "
             "the prediction-step authorisation; a success replaces the frame, records the step when asked and "
             "adds a timed success entry; a failure is an error result with an error entry, never raised.");
    c.method("reset_steps", {}, reset_steps,
             "The frame becomes a copy of the loaded frame, only the load steps stay recorded, and the column "
             "views are rebuilt.");
}

}  // namespace sheetdesk
