// Worker tasks: starting a task file on the worker and waiting for its end.
#include "labkeeper.hpp"

namespace labkeeper {
namespace {

// Opens a process of its own on the node, sends the request over it and returns the uuid made
// here, which check_task needs to find the task. Unlike check_task, it does not kill the process
// it opened.
py::object run_task(py::handle self, py::handle task_file_path) {
    refuse_terminating(self);
    py::object client = own("Worker").attr("_create_socketline")(node_of(self));
    py::str task_uuid = tc::to_text(tc::lookup("uuid", "uuid4")());
    py::object request = own("RunTaskRequest")(py::arg("task_uuid") = task_uuid,
                                               py::arg("task_file_path") = task_file_path);
    py::object result = api_manager().attr("get_op_result")(py::arg("request") = request,
                                                           py::arg("socketline") = client);
    py::str msgs = tc::to_text(tc::attr(result, "msgs"));
    bool success = tc::truthy(tc::attr(result, "success"));
    tc::log(tc::attr(self, "logger"), "debug",
            py::str("run_task op_result: ") + tc::to_text(py::bool_(success)) + py::str(" : ") + msgs);
    if (!success) tc::raise(PyExc_RuntimeError, py::str("Run Task Failed. msgs: ") + msgs);
    return task_uuid;
}

// Polls until the task is no longer running; true for SUCCESS, false for ERROR.
bool poll_task(py::handle self, py::handle client, py::handle task_uuid) {
    py::object logger = tc::attr(self, "logger");
    py::object states = own("TaskState");
    py::str uuid_text = tc::to_text(task_uuid);
    py::object state;
    while (true) {
        tc::log(logger, "debug", "Sleeping for 3 secs...");
        // The wait comes before the first request, so even a finished task takes one interval. At
        // 3 seconds, a task that ends after 7 is noticed at the third request, after about 9. The
        // interval is read from the module in each round, so a changed value counts from the next
        // sleep.
        tc::lookup("time", "sleep")(own("TASK_CHECK_INTERVAL_SEC"));
        tc::log(logger, "debug", "Continuing to check task state...");
        py::object request = own("CheckTaskStateRequest")(py::arg("task_uuid") = task_uuid);
        py::object reply = api_manager().attr("get_response")(py::arg("request") = request,
                                                             py::arg("socketline") = client);
        // The type is checked before any field is read; this AssertionError carries no message.
        if (!py::isinstance(reply, own("CheckTaskStateResponse"))) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
        py::object result = tc::attr(reply, "op_result");
        if (result.is_none()) tc::raise(PyExc_AssertionError, "No Op result received");
        bool success = tc::truthy(tc::attr(result, "success"));
        py::str msgs = tc::to_text(tc::attr(result, "msgs"));
        tc::log(logger, "debug",
                py::str("check_task_state op_result: ") + tc::to_text(py::bool_(success)) + py::str(" : ") + msgs);
        // success tells whether the state request worked, not how the task ended: a task that
        // failed passes here and shows as ERROR in task_state.
        if (!success) tc::raise(PyExc_RuntimeError, py::str("Check Task State Failed. msgs: ") + msgs);
        state = tc::attr(reply, "task_state");
        if (state.equal(states.attr("UNKNOWN"))) {
            tc::raise(PyExc_RuntimeError, py::str("Task with uuid: ") + uuid_text + py::str(" not found"));
        }
        // UNKNOWN has already raised, so RUNNING is the one state that repeats the loop; any other
        // leaves it and is sorted out below.
        if (!state.equal(states.attr("RUNNING"))) break;
    }
    if (state.equal(states.attr("SUCCESS"))) return true;
    if (state.equal(states.attr("ERROR"))) return false;
    // Reached for a state that is none of the four named above, so a new state raises instead of
    // being taken for success or failure.
    tc::raise(PyExc_RuntimeError,
              py::str("Task with uuid: ") + uuid_text + py::str(" state is unknown : ") + tc::to_text(state));
}

// Ends the process behind the polling channel, identified by the client's process_id; the task's
// uuid plays no part.
void kill_polling_process(py::handle self, py::handle node, py::handle client) {
    py::object process_id = tc::attr(client, "process_id");
    api_manager().attr("kill_process")(py::arg("node") = node, py::arg("process_id") = process_id);
    tc::log(tc::attr(self, "logger"), "debug",
            py::str("Killed process with id: ") + tc::to_text(process_id) + py::str(" os_pid: ") +
                tc::to_text(tc::attr(client, "os_pid")) + py::str(" on worker: ") + tc::to_text(tc::attr(node, "name")) +
                py::str(" worker instance_id: ") + tc::to_text(tc::attr(node, "instance_id")));
}

py::object check_task(py::handle self, py::handle task_uuid) {
    py::object node = node_of(self);
    if (node.is_none()) tc::raise(PyExc_AssertionError, "No Node");
    py::object client = own("Worker").attr("_create_socketline")(node);
    bool verdict;
    try {
        verdict = poll_task(self, client, task_uuid);
    } catch (py::error_already_set&) {
        // The exception object holds the Python error, so the kill call runs with no error
        // pending, and the bare throw passes the original on. If the kill itself raises, that
        // error replaces the first one.
        kill_polling_process(self, node, client);
        throw;
    }
    kill_polling_process(self, node, client);
    return py::bool_(verdict);
}

}  // namespace

void add_tasks(tc::ClassBuilder& c) {
    c.method("run_task", {{"task_file_path", tc::Str}}, run_task,
             "Starts the task file (a path on the worker) and returns the task's uuid.");
    c.method("check_task", {{"task_uuid", tc::Str}}, check_task,
             "Waits for the task (a state request every 3 seconds): True when it ended in SUCCESS, False in "
             "ERROR.");
}

}  // namespace labkeeper
