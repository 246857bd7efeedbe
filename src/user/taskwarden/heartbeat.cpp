// The heartbeat and kill. A loaded handle has one heartbeat: a daemon thread
// that holds only a weak reference to its handle, so a handle nobody uses any
// more is released (and its process killed) although its heartbeat runs. Each
// cycle sleeps CoreDef.PROC_HEART_BEAT_SEC (read at every use) and sends a
// heartbeat when the process's client has been idle that long, unless another
// exchange of the client is in flight. An exit hook stops every heartbeat, so
// a script that ends without kill() exits.
#include "taskwarden.hpp"

namespace taskwarden {
namespace {

enum class Beat { Skipped, Ok, Failed };

// How long the exit hook waits for one heartbeat thread to end, in seconds.
constexpr double kHeartbeatExitJoinSec = 5.0;

py::object heartbeat_table() { return name("_heartbeats"); }

// Steps 4 to 8 of a cycle: take the client, test its idleness, send.
Beat heartbeat_beat(py::handle self, py::handle request, double period) {
    try {
        py::object client = current_client(self);
        tc::host_assert(!client.is_none(), "Could not get a web socket client");
        py::object now = tc::attr(tc::module("datetime"), "datetime").attr("now")();
        double idle = (now - tc::attr(client, "last_request_time")).attr("total_seconds")().cast<double>();
        if (idle < period) return Beat::Skipped;
        py::object lock = client_lock(client);
        if (!tc::truthy(lock.attr("acquire")(py::arg("blocking") = false))) return Beat::Skipped;
        py::object reply;
        try {
            reply = api().attr("get_response")(py::arg("socketline") = client, py::arg("request") = request);
        } catch (py::error_already_set&) {
            lock.attr("release")();
            throw;
        }
        lock.attr("release")();
        py::object result = py::getattr(reply, "op_result", py::none());
        if (!result.is_none() && tc::truthy(tc::attr(result, "success"))) return Beat::Ok;
        return Beat::Failed;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return Beat::Failed;
    }
}

// The heartbeat loop over a weak reference to its handle; ends when the
// handle is gone or dead, when `stop` is set, or when it gives up.
void heartbeat_loop(py::handle handle_ref, py::handle stop) {
    py::object request = message_cls("HeartBeatRequest")();
    for (;;) {
        {
            py::object self = handle_ref();
            if (self.is_none() || !tc::truthy(tc::attr(self, "alive"))) return;
        }
        py::object period = coredef("PROC_HEART_BEAT_SEC");
        if (tc::truthy(stop.attr("wait")(period))) return;
        py::object self = handle_ref();
        if (self.is_none()) return;
        Beat outcome = heartbeat_beat(self, request, period.cast<double>());
        if (outcome == Beat::Skipped) continue;
        if (outcome == Beat::Ok) {
            self.attr("_heart_beat_failure_count") = py::int_(0);
        } else {
            self.attr("_heart_beat_failure_count") = tc::attr(self, "_heart_beat_failure_count") + py::int_(1);
        }
        py::object count = tc::attr(self, "_heart_beat_failure_count");
        if (PyObject_RichCompareBool(count.ptr(), coredef("PROC_HEART_BEAT_STOP_AFTER_FAILS").ptr(), Py_GT) == 1) {
            tc::log(logger(self), "debug", "Process heartbeat failed too many times. Quitting heartbeat.");
            self.attr("alive") = py::bool_(false);
            return;
        }
    }
}

py::object heartbeat_runner() {
    return tc::make_function(kModule, "_heartbeat_runner", "_heartbeat_runner", {"handle_ref", "stop"},
                             heartbeat_loop, "The body of a heartbeat thread.");
}

// The stop event of the handle's running heartbeat, or None.
py::object running_heartbeat_stop(py::handle self) {
    py::object entry = heartbeat_table().attr("get")(self);
    if (entry.is_none()) return py::none();
    py::object stop = entry[py::int_(0)], thread = entry[py::int_(1)];
    if (tc::truthy(stop.attr("is_set")()) || !tc::truthy(thread.attr("is_alive")())) return py::none();
    return stop;
}

void start_heartbeat(py::handle self) {
    if (!running_heartbeat_stop(self).is_none()) return;  // one heartbeat per handle
    py::object threading = tc::module("threading");
    py::object stop = threading.attr("Event")();
    py::object ref = tc::module("weakref").attr("ref")(self);
    py::object thread = threading.attr("Thread")(py::arg("target") = heartbeat_runner(),
                                                 py::arg("args") = py::make_tuple(ref, stop),
                                                 py::arg("name") = "tarvena-heartbeat", py::arg("daemon") = true);
    heartbeat_table()[self] = py::make_tuple(stop, thread);
    // Every heartbeat thread is also listed on its own (its handle may be
    // gone), so the exit hook can end them all before the interpreter goes.
    py::list running;
    for (py::handle entry : name("_heartbeat_threads")) {
        if (tc::truthy(entry[py::int_(1)].attr("is_alive")())) running.append(entry);
    }
    running.append(py::make_tuple(stop, thread));
    tc::module(kModule).attr("_heartbeat_threads") = running;
    thread.attr("start")();
}

void run_heartbeat(py::handle self) {
    py::object stop = running_heartbeat_stop(self);
    if (stop.is_none()) stop = tc::module("threading").attr("Event")();
    heartbeat_loop(tc::module("weakref").attr("ref")(self), stop);
}

void stop_heartbeat(py::handle self) {
    py::object stop = running_heartbeat_stop(self);
    if (!stop.is_none()) stop.attr("set")();
}

// The handle is dead and beats no more; nothing is asked of the worker.
void mark_dead(py::handle self) {
    self.attr("alive") = py::bool_(false);
    stop_heartbeat(self);
}

// At exit: every heartbeat is told to stop and given a moment to end, so no
// heartbeat thread is still running when the interpreter finalizes (a thread
// that wakes then is ended by the interpreter in the middle of its work).
void stop_all_heartbeats() {
    py::list entries = py::list(name("_heartbeat_threads"));
    for (py::handle entry : entries) entry[py::int_(0)].attr("set")();
    for (py::handle entry : entries) entry[py::int_(1)].attr("join")(kHeartbeatExitJoinSec);
}

// Drops the handle from its worker's process list: by process id when it has
// one, else by identity (other handles without a process stay listed).
void drop_from_worker(py::handle self, py::handle proc_id) {
    py::object worker = tc::attr(self, "worker");
    if (worker.is_none()) return;
    if (!proc_id.equal(py::int_(-1))) {
        worker.attr("remove_proc_from_cache")(proc_id);
        return;
    }
    py::object listed = py::getattr(worker, "_Worker__proc_list", py::none());
    if (listed.is_none()) return;
    // in place: the list is shared by every handle of the worker
    py::list kept;
    for (py::handle process : listed) {
        if (!process.is(self)) kept.append(process);
    }
    if (PySequence_SetSlice(listed.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) != 0) throw py::error_already_set();
}

void kill(py::handle self, py::handle kill_async) {
    py::object log = logger(self);
    if (!tc::truthy(tc::attr(self, "alive"))) {
        tc::log(log, "info", "Process is already dead");
        return;
    }
    py::object mgr = tc::attr(self, "sheetdesk");
    py::object node = mgr.is_none() ? py::none() : tc::attr(mgr, "node");
    py::object client = mgr.is_none() ? py::none() : tc::attr(mgr, "socketline");
    if (!mgr.is_none() && !node.is_none() && !client.is_none()) {
        try {
            py::object result = api().attr("kill_process")(py::arg("node") = node,
                                                            py::arg("process_id") = tc::attr(client, "process_id"),
                                                            py::arg("kill_async") = kill_async);
            if (tc::truthy(tc::attr(result, "success"))) {
                tc::log(log, "info", join_text({py::str("Killed worker process id: "), tc::attr(self, "proc_id"),
                                                py::str(" (OS pid: "), tc::attr(self, "os_pid"), py::str(")")}));
            } else {
                tc::log(log, "warning", join_text({py::str("Could not kill worker process id: "),
                                                   tc::attr(self, "proc_id"), py::str(". "),
                                                   tc::attr(result, "msgs")}));
            }
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            tc::HandledScope scope(e);
            tc::log(log, "warning",
                    join_text({py::str("Could not kill worker process id: "), tc::attr(self, "proc_id")}), true);
        }
    } else {
        tc::log(log, "warning", join_text({py::str("Could not kill worker process id: "), tc::attr(self, "proc_id"),
                                           py::str(". Have missing params")}));
    }
    mark_dead(self);
    drop_from_worker(self, tc::attr(self, "proc_id"));
}

}  // namespace

void add_heartbeat_ops(tc::ClassBuilder& c) {
    c.method("kill", {{"kill_async", py::bool_(false)}}, kill,
             "Ends the worker process, marks the handle dead (its heartbeat stops) and drops it from its "
             "worker's process list. A failed kill is logged as a warning, never raised.");
    c.method("_mark_dead", {}, mark_dead,
             "Marks the handle dead and stops its heartbeat without asking the worker (its node is gone).");
    c.method("_start_heartbeat", {}, start_heartbeat,
             "Starts the handle's heartbeat thread unless one is already running for it.");
    c.method("_heartbeat", {}, run_heartbeat, "The heartbeat loop, run on the calling thread.");
}

void register_heartbeat_exit(py::module_& m) {
    m.attr("_heartbeats") = tc::module("weakref").attr("WeakKeyDictionary")();
    m.attr("_heartbeat_threads") = py::list();
    tc::def_function(m, "_stop_heartbeats", {}, stop_all_heartbeats, "Stops every running heartbeat.");
    tc::module("atexit").attr("register")(m.attr("_stop_heartbeats"));
}

}  // namespace taskwarden
