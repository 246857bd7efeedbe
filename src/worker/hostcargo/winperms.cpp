// The Windows permission treatment of the key pair copy: two commands run one
// after the other through the system's command shell, their outputs captured
// and logged at debug level. Their exit status is not examined.
#include "hostcargo.hpp"

namespace hostcargo {

namespace {

py::str concat(std::initializer_list<py::handle> parts) {
    py::list l;
    for (py::handle p : parts) l.append(p);
    return py::str("").attr("join")(l);
}

// Runs `command` through the command shell, waits for its end and returns
// (standard output, standard error) as bytes.
std::pair<py::object, py::object> run_shell(py::handle command) {
    py::object pipe = tc::lookup("subprocess", "PIPE");
    py::object proc = tc::lookup("subprocess", "Popen")(command, py::arg("shell") = true,
                                                        py::arg("stdout") = pipe, py::arg("stderr") = pipe);
    return tc::unpack2(proc.attr("communicate")());
}

// Runs the command and logs "<step> std_out:<out> std_err:<err>" at debug
// level; `errors` is the decoding's error handling.
void run_and_log(py::handle self, py::handle command, const char* step, const char* errors) {
    auto [out, err] = run_shell(command);
    py::str line = concat({py::str(step), py::str(" std_out:"), out.attr("decode")("utf-8", errors),
                           py::str(" std_err:"), err.attr("decode")("utf-8", errors)});
    tc::log(tc::attr(self, "logger"), "debug", line);
}

}  // namespace

void update_pem_perm_for_windows(py::handle self, py::handle path) {
    py::str remove_inherited = concat({py::str("icacls \""), path, py::str("\" /Inheritance:r")});
    py::str grant_read = concat({py::str("Icacls \""), path, py::str("\" /Grant:r \"%Username%\":\"(R)\"")});
    run_and_log(self, remove_inherited, "Windows setup for .pem, step1:", "replace");
    run_and_log(self, grant_read, "Windows setup for .pem, step2:", "replace");
}

void update_pem_perm_for_windows_remove(py::handle self, py::handle path) {
    try {
        py::str grant_write = concat({py::str("Icacls \""), path, py::str("\" /Grant:r \"%Username%\":\"(W)\"")});
        py::str clear_read_only = concat({py::str("attrib -r "), path});
        run_and_log(self, grant_write, "Windows remove for .pem, step1:", "strict");
        run_and_log(self, clear_read_only, "Windows remove for .pem, step2:", "strict");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(tc::attr(self, "logger"), "error",
                concat({py::str("Could not change permissions for "), path, py::str(".")}), true);
    }
}

}  // namespace hostcargo
