// Running a list of steps: one by one on this machine, or in one request on
// the worker process; and whether a list needs a worker.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

py::object run_step_list(py::handle self, py::handle step_list, py::handle dpc, py::handle reset_steps,
                         py::handle record_step) {
    py::list results;
    // The reset is inside the try as well: when it fails, no step runs and the list holds the one
    // error result.
    try {
        if (tc::truthy(reset_steps)) self.attr("reset_steps")();
        // walk a snapshot: recording a step must not extend the walk
        py::list steps = py::reinterpret_steal<py::list>(PySequence_List(step_list.ptr()));
        // A null list means Python has set an error; throwing it here hands it to the catch below.
        if (!steps) throw py::error_already_set();
        for (py::handle step : steps) {
            // run_step reports an ordinary failure as an error result instead of raising, so the
            // walk goes on with the next step. Three steps of which the second fails give three
            // results.
            results.append(self.attr("run_step")(py::arg("step") = step, py::arg("dpc") = dpc,
                                                 py::arg("record_step") = record_step));
            // Runs after a failed step too. If the refresh raises after the second of three steps,
            // the list holds those two results and the closing error, and the third step is not
            // run.
            self.attr("refresh_col_view_stat")();
        }
    } catch (py::error_already_set& e) {
        // Errors that must propagate, and those outside Exception such as KeyboardInterrupt, leave
        // the method, and the results gathered so far are lost with them.
        if (tc::must_propagate(e) || !e.matches(PyExc_Exception)) throw;
        tc::HandledScope handled(e);
        tc::log(logger_of(self), "error", "Could not run steps", true);
        py::kwargs kw;
        kw["error"] = true;
        kw["msg"] = py::str("Could not run steps");
        kw["details"] = own("Err").attr("get_ex_details")(e.value());
        // The error result joins the earlier ones, so the caller still learns which steps ran
        // before the break.
        results.append(op_result(kw));
    }
    return results;
}

// The steps travel as their field dictionaries. The worker's answer is returned unchanged, and
// this method alters neither the local frame nor the recorded steps.
py::object run_step_list_on_node(py::handle self, py::handle step_list, py::handle reset_steps) {
    py::list dicts;
    // These are the steps' own dictionaries, not copies, so they must not be edited on the way to
    // the request.
    for (py::handle step : step_list) dicts.append(tc::attr(step, "__dict__"));
    py::object request = own("RunStepsRequest")(py::arg("step_dict_list") = dicts, py::arg("reset_steps") = reset_steps);
    return own("gatewarden_glbl").attr("get_op_result")(py::arg("socketline") = tc::attr(self, "socketline"),
                                                        py::arg("request") = request);
}

}  // namespace

void add_step_lists(tc::ClassBuilder& c) {
    c.method("run_step_list",
             {{"step_list", tc::List}, tc::opt("dpc"), {"reset_steps", py::bool_(false)}, {"record_step", py::bool_(true)}},
             run_step_list,
             "Runs the steps one after the other on this machine (after a reset when asked), refreshing the "
             "column views after each; one result per step, and an error result at the end when the run broke off.");
    c.method("run_step_list_on_node", {{"step_list", tc::List}, {"reset_steps", py::bool_(false)}},
             run_step_list_on_node, "Sends the steps to the worker process in one run-steps request; its result.");
    // A static method, so a list can be tested before there is a manager; the answer comes from
    // TableCraftC.
    c.staticmethod("has_node_only_step", {{"step_list", tc::List}},
                   [](py::handle step_list) { return own("TableCraftC").attr("has_node_only_step")(step_list); },
                   "Whether one of the steps can only run on a worker.");
}

}  // namespace sheetdesk
