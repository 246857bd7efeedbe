// An image pull in a terminal window of the user's desktop: the pull command
// goes into a script in the settings folder, and a new terminal runs it.
// Terminal programs are started without a shell; where a shell reads the
// script path (bash -c on Linux) the path is quoted for it.
#include "podsmith.hpp"

namespace podsmith {

namespace {

// Runs a program and waits for it; its exit status, and a program that cannot
// be started at all, go unnoticed: the terminal is the user's to watch.
void run_ignoring_outcome(std::initializer_list<py::object> args) {
    py::list argv;
    for (const py::object& a : args) argv.append(a);
    try {
        tc::lookup("subprocess", "run")(argv);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

}  // namespace

py::object save_pull_cmd(py::handle self, py::handle pull_command) {
    bool windows = tc::truthy(os_helper_says("is_windows"));
    py::object content = windows ? py::reinterpret_borrow<py::object>(pull_command)
                                 : py::str("#!/bin/bash\n") + py::reinterpret_borrow<py::str>(pull_command);
    py::object folder = helper_settings(self).attr("get_config_dir")();
    py::object path = os_path("join")(folder, py::str(windows ? "pull_image.cmd" : "pull_image.command"));
    tc::replace_file(path, content, nullptr, /*executable=*/!windows);
    return path;
}

void run_pull_cmd(py::handle self, py::handle pull_command) {
    py::object path = call(self, "_save_pull_cmd", pull_command);
    auto s = [](const char* t) { return py::object(py::str(t)); };
    if (tc::truthy(os_helper_says("is_windows"))) {
        run_ignoring_outcome({s("cmd"), s("/c"), s("start"), s("cmd"), s("/k"), path});
    } else if (tc::truthy(os_helper_says("is_mac"))) {
        run_ignoring_outcome({s("open"), s("-a"), s("Terminal"), path});
    } else if (tc::truthy(os_helper_says("is_linux"))) {
        py::object script = tc::lookup("shlex", "quote")(path) + py::str(";exec bash");
        run_ignoring_outcome({s("gnome-terminal"), s("--"), s("bash"), s("-c"), script});
    } else {
        tc::raise(PyExc_SystemError, "Don't know how to open ssh terminal for your OS");
    }
}

void pull_image(py::handle self, py::handle pull_command) {
    std::string command(tc::utf8(pull_command));
    try {
        tc::log(helper_logger(self), "debug", "Pulling image using command: " + command);
        call(self, "_run_pull_cmd", pull_command);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_with_trace(helper_logger(self), "error", e, "Could not start pulling image using command: " + command);
        throw;
    }
}

}  // namespace podsmith
