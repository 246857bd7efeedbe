// Starting, restarting, stopping and removing the local worker container.
// Start and stop return at once (their command runs on a thread of its own);
// removal waits for the engine and reports through an OPResult.
#include "podsmith.hpp"

namespace podsmith {

void start_tarvena_container(py::handle self, py::handle reboot) {
    try {
        py::list command = engine_command(self, {tc::truthy(reboot) ? "restart" : "start", kContainerName});
        call(self, "_run_command_async", command);
        tc::log(helper_logger(self), "info", "Started/Restarted tarvena container.");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_with_trace(helper_logger(self), "error", e, "Error occurred while start/restart tarvena container");
        throw;
    }
}

void stop_tarvena_container(py::handle self) {
    try {
        call(self, "_run_command_async", engine_command(self, {"stop", kContainerName}));
        tc::log(helper_logger(self), "info", "Stopped tarvena container.");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_with_trace(helper_logger(self), "error", e, "Error occurred while stopping tarvena container");
        throw;
    }
}

py::object delete_tarvena_container(py::handle self) {
    py::object op_result = tc::lookup("tarvenacore.basekinds", "OPResult");
    const char* failure = "Error occurred while deleting tarvena container";
    try {
        call(self, "_run_command", engine_command(self, {"rm", "-f", kContainerName}));
        tc::log(helper_logger(self), "info", "Deleted tarvena container.");
        return op_result(py::arg("success") = true);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_with_trace(helper_logger(self), "error", e, failure);
        return op_result(py::arg("error") = true, py::arg("msg") = failure);
    }
}

}  // namespace podsmith
