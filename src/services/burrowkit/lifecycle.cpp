// A tunnel's life: the ssh runner, the keep-alive loop that probes the local
// port and restarts ssh, disconnect and destruction. Threads are daemon
// threads that are never joined; no lock is taken (each shared field is one
// value, read and written whole).
//
// No ssh outlives the interpreter: every running ssh is listed in the module
// (`_ssh_processes`) and ended by an exit hook, after which no new one is
// started; and each ssh gets the parent-death signal SIGKILL, so an
// interpreter that is killed takes its ssh processes with it. That signal
// fires when the *thread* that started the process ends: the runner starts
// ssh on its own thread and waits on it there, so that thread lives exactly
// as long as its ssh.
#include "burrowkit.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <tuple>

namespace burrowkit {

namespace {

py::object monotonic() { return tc::lookup("time", "monotonic")(); }

void lifecycle_start_thread(py::handle self, const char* method, const char* what) {
    py::str name = py::str("{}-{}-{}").format(what, tc::attr(self, "svc_name"), tc::attr(self, "local_port"));
    py::object thread = tc::lookup("threading", "Thread")(py::arg("target") = tc::attr(self, method),
                                                           py::arg("name") = name, py::arg("daemon") = true);
    thread.attr("start")();
}

py::str lifecycle_decoded(py::handle data) { return data.attr("decode")("utf-8", "replace"); }

py::object own(const char* name) { return tc::lookup("tarvenacore.burrowkit", name); }

// The process that starts ssh; the child compares its parent with it.
std::atomic<pid_t> g_spawner_pid{0};

// Runs in the ssh child between fork and exec (subprocess's preexec_fn, a C
// function: no Python code runs in the child). The parent-death signal
// survives the exec of ssh; a parent that ended before the signal was set
// ends the child at once.
PyObject* ssh_child_setup(PyObject*, PyObject*) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != g_spawner_pid.load()) ::_exit(255);
    Py_RETURN_NONE;
}

PyMethodDef g_child_setup_def = {"_ssh_child_setup", ssh_child_setup, METH_NOARGS,
                                 "Sets the parent-death signal of an ssh child (runs in the child)."};

// ssh said that it could not listen on the local port (with
// ExitOnForwardFailure it then ends at once).
bool forward_refused(py::handle err) {
    py::bytes text = py::reinterpret_borrow<py::bytes>(err);
    for (const char* sign : {"Could not request local forwarding", "cannot listen to port"}) {
        if (tc::truthy(text.attr("__contains__")(py::bytes(sign)))) return true;
    }
    return false;
}

// Ends every listed ssh process and lets no new one start: the exit hook.
void end_ssh_processes() {
    py::list procs;
    {
        tc::TimedLock lock(own("_ssh_lock"), "Timed out waiting for the ssh process list");
        py::module_::import("tarvenacore.burrowkit").attr("_ssh_ending") = true;
        procs = py::list(own("_ssh_processes"));
    }
    for (py::handle proc : procs) {
        try {
            proc.attr("kill")();
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
        }
    }
    for (py::handle proc : procs) {
        try {
            proc.attr("wait")(py::arg("timeout") = 5);
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
        }
    }
}

}  // namespace

void register_ssh_processes(py::module_& m) {
    m.attr("_ssh_processes") = py::set();
    m.attr("_ssh_lock") = tc::new_lock();
    m.attr("_ssh_ending") = false;
    m.attr("_ssh_child_setup") = py::reinterpret_steal<py::object>(PyCFunction_New(&g_child_setup_def, nullptr));
    tc::def_function(m, "_end_ssh_processes", {}, end_ssh_processes,
                     "Ends every running ssh of the tunnels and lets no new one start (the exit hook).");
    tc::module("atexit").attr("register")(m.attr("_end_ssh_processes"));
}

void connect(py::handle self) {
    // a stop request made before this call is over; one made after it holds
    // (the runner looks at it before and after starting ssh)
    self.attr("start_disconnect") = false;
    lifecycle_start_thread(self, "_connect_worker", "tcp-tunnel");
    if (tc::truthy(tc::attr(self, "keep_alive")) && !tc::truthy(tc::attr(self, "keep_alive_thread_working"))) {
        tc::log(tc::attr(self, "logger"), "debug", "Keeping tcp tunnel alive");
        lifecycle_start_thread(self, "_keep_alive_async", "tcp-tunnel-keep-alive");
    }
    if (tc::truthy(tc::attr(self, "open_browser"))) {
        // where ssh listens: the loopback address itself, never a name
        py::str url = py::str("http://127.0.0.1:") + tc::to_text(tc::attr(self, "local_port")) + py::str("/");
        tc::lookup("webbrowser", "open_new_tab")(url);
    }
}

void connect_worker(py::handle self) {
    if (tc::truthy(tc::attr(self, "start_disconnect"))) return;
    py::object logger = tc::attr(self, "logger");
    tc::log(logger, "debug", "Connecting to TCP tunnel");
    py::object subprocess = tc::module("subprocess");
    py::object proc;
    {
        tc::TimedLock lock(own("_ssh_lock"), "Timed out waiting for the ssh process list");
        if (tc::truthy(own("_ssh_ending"))) return;  // the interpreter is ending
        g_spawner_pid.store(::getpid());
        try {
            proc = subprocess.attr("Popen")(tc::attr(self, "_ssh_args"), py::arg("stdout") = subprocess.attr("PIPE"),
                                            py::arg("stderr") = subprocess.attr("PIPE"),
                                            py::arg("preexec_fn") = own("_ssh_child_setup"));
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e) || !e.matches(PyExc_OSError)) throw;
            tc::HandledScope scope(e);
            tc::log(logger, "error", "Could not start the ssh client", /*exc_info=*/true);
            return;
        }
        own("_ssh_processes").attr("add")(proc);
    }
    // one ssh per tunnel: a process that another runner of this tunnel (the
    // keep-alive loop's, or one of an earlier connect) still runs is ended, so
    // that disconnect, which ends `ssh_proc`, leaves none behind
    py::object previous = tc::attr(self, "ssh_proc");
    self.attr("ssh_proc") = proc;
    if (!previous.is_none() && !previous.is(proc)) previous.attr("kill")();
    // a disconnect that came while ssh was being started
    if (tc::truthy(tc::attr(self, "start_disconnect"))) proc.attr("kill")();
    py::object out, err;
    try {
        std::tie(out, err) = tc::unpack2(proc.attr("communicate")());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        own("_ssh_processes").attr("discard")(proc);
        throw;
    }
    own("_ssh_processes").attr("discard")(proc);
    self.attr("std_out") = out;
    self.attr("std_err") = err;
    tc::log(logger, "debug",
            py::str("Stopped TCP tunnel. std_out:") + lifecycle_decoded(out) + py::str(" std_err:") +
                lifecycle_decoded(err));
    // ssh runs with the forward required: it ends at once when the local port
    // is held by another program (taken after the port search)
    if (!tc::truthy(tc::attr(self, "start_disconnect")) && forward_refused(err)) {
        tc::log(logger, "warning",
                py::str("The tunnel of ") + tc::to_text(tc::attr(self, "svc_name")) +
                    py::str(" could not forward local port ") + tc::to_text(tc::attr(self, "local_port")) +
                    py::str(": another program holds it"));
    }
}

void keep_alive_async(py::handle self) {
    py::object logger = tc::attr(self, "logger");
    if (tc::attr(self, "is_http_connection").is_none()) {
        sleep_sec(tc::lookup("tarvenacore.burrowkit", "KEEP_ALIVE_START_DELAY_SEC"));
        py::object is_http = py::bool_(tc::truthy(tc::attr(self, "test_http_connection")()));
        self.attr("is_http_connection") = is_http;
        if (tc::truthy(is_http)) tc::log(logger, "debug", "HTTP connection detected");
    }
    self.attr("keep_alive_thread_working") = true;
    long long loop_counter = 0;
    // without any healthy probe the give-up clock runs from the loop's start
    py::object last_healthy = py::none();
    py::object started = monotonic();
    while (true) {
        if (tc::truthy(tc::attr(self, "start_disconnect"))) {
            self.attr("keep_alive_thread_working") = false;
            return;
        }
        bool healthy = tc::truthy(tc::attr(self, "test_tcp_connection")());
        self.attr("healthy_connection") = healthy;
        if (healthy && tc::truthy(tc::attr(self, "is_http_connection")) &&
            py::int_(loop_counter) >= core_def("TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME")) {
            loop_counter = 0;
            healthy = tc::truthy(tc::attr(self, "test_http_connection")());
            self.attr("healthy_connection") = healthy;
        }
        if (healthy) {
            last_healthy = monotonic();
        } else {
            tc::log(logger, "debug", "Connection issue detected");
            py::object proc = tc::attr(self, "ssh_proc");
            if (!proc.is_none()) proc.attr("kill")();
            if (!tc::truthy(tc::attr(self, "start_disconnect"))) tc::attr(self, "_connect_worker")();
        }
        py::object limit = core_def("TRY_RECONNECTING_FOR_SEC");
        py::object since = last_healthy.is_none() ? started : last_healthy;
        if (monotonic() - since > limit) {
            tc::log(logger, "debug",
                    py::str("Cannot reconnect tcp tunnel ") + tc::to_text(tc::attr(self, "svc_name")) + py::str(" for ") +
                        tc::to_text(limit) + py::str(" seconds. Giving up"));
            return;
        }
        ++loop_counter;
        sleep_sec(core_def("TEST_TUNNEL_CONNECTION_SEC"));
    }
}

void disconnect(py::handle self) {
    try {
        self.attr("start_disconnect") = true;
        py::object proc = tc::attr(self, "ssh_proc");
        if (!proc.is_none()) proc.attr("kill")();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(tc::attr(self, "logger"), "debug", "Could not disconnect tcp tunnel", /*exc_info=*/true);
    }
}

void tunnel_del(py::handle self) {
    // while the interpreter finalizes the exit hook has ended every ssh
    // already, and the modules a disconnect calls are going
    if (tc::interpreter_finalizing()) return;
    try {
        // a tunnel whose construction failed has nothing to end
        py::object fields = py::reinterpret_borrow<py::object>(self).attr("__dict__");
        if (!fields.contains("start_disconnect")) return;
        tc::attr(self, "disconnect")();
    } catch (py::error_already_set&) {
        // destruction swallows everything
    }
}

}  // namespace burrowkit
