// The worker side of a process: its worksheet state (busy flag, recorded
// steps, reported issues) copied into the handle, the wait until the worker
// is free, the worker's data frame, and the head of the local frame.
#include "taskwarden.hpp"

namespace taskwarden {
namespace {

py::object wall_clock() { return tc::attr(tc::module("datetime"), "datetime").attr("now")(); }

// The subtraction is left to Python's datetime, and total_seconds gives the whole span with its
// fraction, days included.
double seconds_since(py::handle start) { return (wall_clock() - start).attr("total_seconds")().cast<double>(); }

// Makes one state request and copies the answer into the handle. Success is checked before
// anything is copied, so a refused request leaves the local steps and issues as they were.
py::object refresh_state(py::handle self, py::handle wait_for_free_sec) {
    py::object mgr = manager(self);
    py::object request = message_cls("GetSheetKitStateRequest")(py::arg("wait_for_free_sec") = wait_for_free_sec);
    py::object client = tc::attr(mgr, "socketline");
    py::object reply;
    {
        // The block releases the exchange before the reply is processed, so the copying below does
        // not keep others off the client.
        ExchangeGuard exchange(client);
        reply = api().attr("get_response")(py::arg("socketline") = client, py::arg("request") = request);
    }
    py::object result = tc::attr(reply, "op_result");
    tc::host_assert(!result.is_none());
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::raise(PyExc_SystemError, join_text({py::str("Could not load state from Worker. "), msg_and_details(result)}));
    }
    py::object busy = tc::attr(reply, "busy");
    // A reply without a step list leaves the recorded steps as they are; a
    // list (an empty one included) is the worker's and replaces them.
    py::object step_dicts = tc::attr(reply, "step_dict_list");
    if (!step_dicts.is_none()) {
        // The dictionaries are turned into step objects first and the recorded list is updated
        // afterwards, so a conversion that raises leaves the old steps in place.
        py::object steps = mgr.attr("get_steps_from_dict")(step_dicts);
        mgr.attr("update_steps")(py::arg("new_step_list") = steps);
    }
    py::object issues = tc::attr(reply, "async_op_issues_json_list");
    if (!issues.is_none()) {
        py::object from_json = tc::attr(name("OPResult"), "from_json");
        // Issues are added to the handle's existing list, not put in its place, so those from
        // earlier refreshes stay. show_issues reads this same list.
        py::object kept = tc::attr(self, "async_op_issue_list");
        for (py::handle text : issues) kept.attr("append")(from_json(text));
    }
    return busy;
}

// Asks for the state until it is no longer busy. Each round also copies steps and issues into the
// handle, so a caller who returns from here has the state that came with the last reply. A
// SystemError from a refresh ends the wait.
void wait_until_done(py::handle self, py::handle timeout_min) {
    py::object start = wall_clock();
    // The first request asks with 3 seconds, so a worker that is nearly free is noticed quickly;
    // later ones use 60, which keeps the number of requests low during a long wait.
    double worker_wait = 3.0;
    py::object timeout_text = tc::to_text(timeout_min);
    // Python does the multiplication, so fractions work as well: 600 minutes give 36000 seconds
    // and 0.5 gives 30.
    double limit_sec = (py::reinterpret_borrow<py::object>(timeout_min) * py::int_(60)).cast<double>();
    for (;;) {
        py::object busy = self.attr("_refresh_node_sheetkit_state")(py::float_(worker_wait));
        double elapsed = seconds_since(start);
        // Tested before the limit, so a worker found free ends the wait normally even when the
        // time has already run out.
        if (!tc::truthy(busy)) return;
        // One decimal place is shown, so 90 seconds read as 1.5 minutes.
        py::str minutes = py::str("{:.1f}").format(elapsed / 60.0);
        // The word still is added from the second round on, when worker_wait has been raised above
        // its starting value of 3.
        tc::log(logger(self), "info",
                join_text({py::str("Worker is "), py::str(worker_wait > 3.0 ? "still " : ""),
                           py::str("busy executing steps. \nTotal wait time is "), minutes,
                           py::str(" minutes and will wait up to "), timeout_text, py::str(".")}));
        tc::module("time").attr("sleep")(name("WAIT_POLL_SLEEP_SEC"));
        // The time was taken before the sleep, so that last pause is not counted. With a timeout
        // of 0 the worker is still asked once, and the error comes if it was busy.
        if (elapsed > limit_sec) {
            tc::raise(PyExc_TimeoutError,
                      join_text({py::str("Timed out waiting for Worker to be free for "), timeout_text,
                                 py::str(" minutes. Please change timeout_min ot fix a potential issue")}));
        }
        worker_wait = 60.0;
    }
}

// Fetches the frame without waiting for a free worker; get_df_copy adds the wait. The frame
// becomes the local worksheet's own, so show_head prints from it afterwards.
py::object get_df_from_node(py::handle self) {
    py::object mgr = manager(self);
    py::object request = message_cls("GetDFRequest")();
    py::object client = tc::attr(mgr, "socketline");
    py::tuple got;
    {
        ExchangeGuard exchange(client);
        got = api().attr("get_df")(py::arg("socketline") = client, py::arg("request") = request);
    }
    // The call returns a tuple, of which the frame at index 0 and the operation result at index 2
    // are used.
    py::object df = got[0], result = got[2];
    tc::host_assert(!df.is_none(), "Could not receive df from Worker");
    py::object sheet = tc::attr(mgr, "sheetkit");
    sheet.attr("df") = df;
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::raise(PyExc_SystemError,
                  join_text({py::str("Could not load dataframe from Worker. \n"), msg_and_details(result)}));
    }
    return tc::attr(sheet, "df");
}

// Waiting first means that steps still running on the worker are finished before the frame is
// read. Both calls go through the handle, and a timeout or a refusal from either passes on to the
// caller.
py::object get_df_copy(py::handle self, py::handle timeout_min) {
    self.attr("wait_until_done")(timeout_min);
    return self.attr("_get_df_from_node")();
}

// Prints from the frame the local worksheet already holds and asks the worker for nothing, so
// later changes on the worker do not show until the frame is fetched again.
void show_head(py::handle self) {
    py::object df = tc::attr(tc::attr(manager(self), "sheetkit"), "df");
    tc::print_stdout(py::make_tuple(df.attr("head")()));
}

}  // namespace

void add_state_ops(tc::ClassBuilder& c) {
    // wait_until_done calls this method by name with its own short waits; the default of 600
    // seconds applies to direct calls.
    c.method("_refresh_node_sheetkit_state", {{"wait_for_free_sec", py::float_(600.0)}}, refresh_state,
             "Reads the worker's worksheet state: copies its recorded steps and appends its issues; returns "
             "its busy flag. SystemError when the worker refuses.");
    c.method("wait_until_done", {{"timeout_min", tc::Number, py::int_(600)}}, wait_until_done,
             "Waits until the worker is no longer busy; TimeoutError after `timeout_min` minutes.");
    c.method("_get_df_from_node", {}, get_df_from_node,
             "Fetches the worker's data frame into the local worksheet and returns it.");
    c.method("get_df_copy", {{"timeout_min", tc::Number, py::int_(600)}}, get_df_copy,
             "Waits until the worker is free, then returns its data frame (the object the worksheet holds).");
    c.method("show_head", {}, show_head, "Prints the first rows of the local frame.");
}

}  // namespace taskwarden
