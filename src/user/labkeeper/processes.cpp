// Worker processes: loading data into a new process handle, the process list
// and its removals, killing processes, and bare process channels.
#include "labkeeper.hpp"

namespace labkeeper {
namespace {

// The name Python gives a private __proc_list attribute of class Worker. Mangling happens only in
// Python source, so C++ must spell out the full form.
constexpr const char* kProcList = "_Worker__proc_list";

py::object load(py::handle self, py::handle conn_conf, py::handle engine) {
    refuse_terminating(self);
    // The process handle is built beside this module: looked up when used.
    py::object process = tc::lookup("tarvenacore.taskwarden", "Process")(py::arg("node") = node_of(self),
                                                                          py::arg("worker") = self);
    process.attr("load")(py::arg("conn_conf") = conn_conf, py::arg("engine") = engine);
    // Listed only after load has returned, so when load raises, the list gets no entry from this
    // method.
    tc::attr(self, kProcList).attr("append")(process);
    return process;
}

py::object create_socketline(py::handle node) {
    py::tuple made = api_manager().attr("create_process")(node);
    py::object client = made[0], result = made[2];
    // The reported error is tested first, so its own message reaches the caller; the general text
    // serves when no error is reported and there is still no client.
    if (tc::truthy(tc::attr(result, "error"))) tc::raise(PyExc_ConnectionError, tc::attr(result, "msg"));
    if (client.is_none()) tc::raise(PyExc_ConnectionError, "Could not create connection. (socketline)");
    return client;
}

// kill_proc and kill_all_procs loop over this copy because Process.kill takes its handle off the
// live list. Looping over a live list [A, B, C] would, once A is removed, go on with C and skip B.
py::object proc_list(py::handle self) { return own("TrvList")(tc::attr(self, kProcList)); }

// Changed in place: the handles of one worker share their process list (a
// reload of the region's worker list hands it on to the new handle).
void remove_proc_from_cache(py::handle self, py::handle proc_id) {
    py::object listed = tc::attr(self, kProcList);
    py::list kept;
    for (py::handle process : listed) {
        if (!tc::attr(process, "proc_id").equal(proc_id)) kept.append(process);
    }
    // The upper bound is clamped to the list's length, so the whole content is replaced while the
    // list object stays the same. Ids 7, 9, 7 with 7 removed leave 9; an unknown id leaves the
    // content as it was.
    if (PySequence_SetSlice(listed.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) != 0) throw py::error_already_set();
}

void kill_proc(py::handle self, py::handle proc_id) {
    refuse_terminating(self);
    for (py::handle process : proc_list(self)) {
        if (tc::attr(process, "proc_id").equal(proc_id)) {
            tc::attr(process, "kill")();
            // Returning at the match keeps the log line below for ids that are not listed, which
            // raise nothing.
            return;
        }
    }
    tc::log(tc::attr(self, "logger"), "info", py::str("Could not locate process id: ") + tc::to_text(proc_id));
}

void kill_all_procs(py::handle self) {
    refuse_terminating(self);
    bool killed = false;
    for (py::handle process : proc_list(self)) {
        tc::attr(process, "kill")();
        killed = true;
    }
    tc::log(tc::attr(self, "logger"), "info", killed ? "Killed all processes" : "No process found");
}

}  // namespace

void add_load(tc::ClassBuilder& c) {
    c.method("load", {"conn_conf", {"engine", py::str("AUTO")}}, load,
             "Opens a new process on the worker, loads data into it and returns the Process.\n"
             ":param conn_conf: connection dictionary, JSON text, path of a JSON file, or a ConnConf\n"
             ":param engine: engine name (TRVEng: AUTO, PANDAS, SPARK, ...)\n"
             ":return: Process");
}

void add_socketline(tc::ClassBuilder& c) {
    // run_task and check_task call this through the Worker class, so a change to its name or
    // argument must be made there as well.
    c.staticmethod("_create_socketline", {"node"}, create_socketline,
                   "The WebSocketClient of a new worker process of the node (ConnectionError when none).");
}

void add_processes(tc::ClassBuilder& c) {
    c.property("proc_list", proc_list, nullptr, "A copy of the worker's process list.");
    c.method("remove_proc_from_cache", {{"proc_id", tc::Int}}, remove_proc_from_cache,
             "Drops every listed process with that id (internal: Process.kill calls it).");
    c.method("kill_proc", {{"proc_id", tc::Int}}, kill_proc, "Kills the first listed process with that id.");
    c.method("kill_all_procs", {}, kill_all_procs, "Kills every listed process.");
}

}  // namespace labkeeper
