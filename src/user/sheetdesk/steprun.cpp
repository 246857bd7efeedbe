// One step run on this machine against the worksheet's sample frame, and the
// reset of the worksheet to its loaded state.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

py::object run_step(py::handle self, py::handle step_arg, py::handle dpc, py::handle record_step) {
    py::object step = py::reinterpret_borrow<py::object>(step_arg);
    try {
        py::object runner = dpc.is_none() ? own("TableCraftC")() : py::reinterpret_borrow<py::object>(dpc);
        py::object timer = tc::attr(self, "timer");
        timer.attr("start")();
        py::object sheetkit = tc::attr(self, "sheetkit");
        tc::host_assert(!sheetkit.is_none());
        if (!py::hasattr(sheetkit, "df") || tc::attr(sheetkit, "df").is_none()) {
            tc::log(logger_of(self), "warning", "Worksheet does not have df?");
            tc::lookup("time", "sleep")(1);
        }
        py::object pair = own("WorksheetManager").attr("_handle_auth")(step);
        step = pair[py::int_(0)];
        py::object auth = pair[py::int_(1)];
        if (!tc::truthy(tc::attr(auth, "success"))) return auth;
        sheetkit.attr("df") = runner.attr("run_step")(tc::attr(sheetkit, "df"), step);
        if (tc::truthy(record_step)) tc::attr(sheetkit, "step_list").attr("append")(step);
        py::object msg = step.attr("get_friendly_name")() + py::str(" completed in ") +
                         tc::to_text(timer.attr("seconds_passed")()) + py::str(" seconds");
        return self.attr("success")(msg);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e) || !e.matches(PyExc_Exception)) throw;
        tc::HandledScope handled(e);
        py::object msg = step.attr("get_friendly_name")() + py::str(" failed (") + tc::to_text(e.value()) + py::str(")");
        py::object details = own("Err").attr("get_err_traceback")();
        return self.attr("error")(py::arg("msg") = msg, py::arg("details") = details);
    }
}

void reset_steps(py::handle self) {
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    py::object original = tc::attr(sheetkit, "original_df");
    tc::host_assert(!original.is_none());
    sheetkit.attr("df") = py::none();  // the current frame goes before its copy is made
    sheetkit.attr("df") = original.attr("copy")(py::arg("deep") = true);
    py::list kept;
    py::object is_load_step = own("StepType").attr("is_load_step");
    for (py::handle step : py::reinterpret_borrow<py::iterable>(tc::attr(sheetkit, "step_list"))) {
        py::object kind = tc::attr(step, "step_type");
        tc::host_assert(!kind.is_none());
        if (tc::truthy(is_load_step(kind))) kept.append(step);
    }
    sheetkit.attr("step_list") = kept;
    self.attr("reset_col_view_stat_list")();
}

}  // namespace

void add_step_run(tc::ClassBuilder& c) {
    c.method("run_step",
             {{"step", tc::Type::cls("tarvenacore.steps", "Step")}, tc::opt("dpc"), {"record_step", py::bool_(true)}},
             run_step,
             "Runs one step on the sample frame with the step runner `dpc` (a new one when None); a success "
             "replaces the frame and records the step; a failure is an error result, never raised.");
    c.method("reset_steps", {}, reset_steps,
             "The sample frame from the original again, only the load steps kept, the column views rebuilt.");
}

}  // namespace sheetdesk
