// The engine command runners and the helpers every operation shares.
//
// Engine commands run without a shell: a command is an argument list, the
// engine setting split as a shell would split it followed by the sub-command
// and its options, so no value can be taken for shell syntax. Logs and error
// messages show the command as one line of text, with URL credentials masked.
#include "podsmith.hpp"

namespace podsmith {

py::object helper_logger(py::handle self) { return tc::attr(self, "logger"); }
py::object helper_settings(py::handle self) { return tc::attr(self, "basesettings"); }
py::object os_path(const char* name) { return tc::lookup("os.path", name); }
py::object core_def(const char* name) { return tc::attr(tc::lookup("tarvenacore.basekinds", "CoreDef"), name); }
py::object os_helper_says(const char* test) { return tc::attr(tc::lookup("tarvenacore.util", "OSHelper"), test)(); }

py::list engine_args(py::handle self) {
    py::object engine = tc::attr(helper_settings(self), "cnt_eng");
    py::list args = tc::lookup("shlex", "split")(engine);
    if (args.empty()) tc::raise(PyExc_ValueError, "The container engine setting names no command");
    return args;
}

py::list engine_command(py::handle self, std::initializer_list<const char*> args) {
    py::list command = engine_args(self);
    for (const char* a : args) command.append(py::str(a));
    return command;
}

py::object call(py::handle self, const char* name, py::handle arg) { return tc::attr(self, name)(arg); }

std::string mask_credentials(const std::string& text) {
    // scheme://user:password@host -> scheme://***:***@host
    py::object masked = tc::lookup("re", "sub")(py::str(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/]*@)"),
                                                py::str(R"(\1***:***@)"), py::str(text));
    return std::string(tc::utf8(masked));
}

std::string command_text(py::handle command) {
    py::list parts;
    for (py::handle a : command) parts.append(tc::to_text(a));
    return mask_credentials(std::string(tc::utf8(tc::lookup("shlex", "join")(parts))));
}

void log_with_trace(py::handle logger, const char* level, py::error_already_set& e, const std::string& msg) {
    tc::HandledScope scope(e);
    tc::log(logger, level, msg, true);
}

namespace {

struct Outputs {
    py::object out;  // bytes, or None when the command could not be run
    py::object err;
};

bool is_timeout(py::error_already_set& e) {
    return e.matches(tc::lookup("subprocess", "TimeoutExpired").ptr());
}

[[noreturn]] void raise_timeout(const std::string& text, py::handle timeout) {
    tc::raise(PyExc_RuntimeError, "Container command '" + text + "' did not end within " +
                                      tc::format(timeout) + " seconds and was stopped");
}

// One run of the argument list, both outputs captured, standard input and the
// working folder inherited, the environment the caller's plus `env`.
Outputs run_once(py::handle args, py::handle env, py::handle timeout) {
    py::dict kw;
    kw["capture_output"] = true;
    kw["timeout"] = timeout;
    if (!env.is_none()) {
        py::dict child_env = tc::lookup("builtins", "dict")(tc::lookup("os", "environ"));
        for (auto item : py::reinterpret_borrow<py::dict>(env)) child_env[item.first] = item.second;
        kw["env"] = child_env;
    }
    py::object proc = tc::lookup("subprocess", "run")(args, **kw);
    return {proc.attr("stdout"), proc.attr("stderr")};
}

std::string engine_word(const std::string& text) {
    if (text.find("docker") != std::string::npos) return "docker";
    if (text.find("podman") != std::string::npos) return "podman";
    return "container engine";
}

py::str decode(py::handle data) {
    if (data.is_none()) return py::str("");
    return data.attr("decode")("utf-8");
}

}  // namespace

py::object run_command(py::handle self, py::handle command, py::handle env) {
    const std::string text = command_text(command);
    py::object logger = helper_logger(self);
    py::object timeout = tc::lookup(kModule, "ENGINE_COMMAND_TIMEOUT_SEC");
    Outputs o{py::none(), py::none()};
    bool failed = false;
    try {
        o = run_once(command, env, timeout);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        if (is_timeout(e)) raise_timeout(text, timeout);
        log_with_trace(logger, "warning", e, "Container error occurred running " + text);
        failed = true;
    }
    bool no_output = o.out.is_none() || py::len(o.out) == 0;
    if ((failed || no_output) && tc::truthy(os_helper_says("is_mac"))) {
        // Engines installed by their macOS packages live in /usr/local/bin,
        // which a process started from the desktop may lack on its PATH.
        py::list again;
        again.append(py::str("/usr/local/bin/") + tc::to_text(py::reinterpret_borrow<py::list>(command)[0]));
        bool first = true;
        for (py::handle a : command) {
            if (!first) again.append(a);
            first = false;
        }
        try {
            o = run_once(again, env, timeout);
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            if (is_timeout(e)) raise_timeout(text, timeout);
            log_with_trace(logger, "warning", e, "Container error occurred running " + text);
            throw;
        }
    }
    py::str out = decode(o.out);
    py::str err = decode(o.err);
    if (py::len(out) > 0) {
        if (py::len(err) > 0) {
            tc::log(logger, "warning",
                    "Container command " + text + " generated some error code: " + std::string(tc::utf8(err)));
        }
        return out;
    }
    if (py::len(err) == 0) {
        tc::raise(PyExc_RuntimeError,
                  "An error occurred while running container code. Please try restarting your computer or "
                  "re-installing container engine");
    }
    tc::raise(PyExc_RuntimeError, "The below " + engine_word(text) +
                                      " error occurred while running container command '" + text +
                                      "'.\nIf the problem persists, please try restarting your computer.\n\n" +
                                      std::string(tc::utf8(err)));
}

void run_command_async(py::handle self, py::handle command, py::handle env) {
    // Not a daemon: the interpreter waits for the command before it exits.
    py::object thread = tc::lookup("threading", "Thread")(
        py::arg("target") = tc::attr(self, "_run_command"),
        py::arg("args") = py::make_tuple(command, env));
    thread.attr("start")();
}

}  // namespace podsmith
