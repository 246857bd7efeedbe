// The names the module binds when it loads, one dependency after the other,
// the class APIManager put together from its operation groups, the shared
// instance, and the helpers the operation groups share.
#include "gatewarden.hpp"

namespace gatewarden {

// The lookup happens at call time, so the name must already be bound: calling this before
// register_imports has run would raise AttributeError.
py::object name(const char* n) { return tc::module(kModule).attr(n); }

py::object coredef(const char* n) { return name("CoreDef").attr(n); }

py::object success_result() { return name("OPResult")(py::arg("success") = true); }

// With details of None the keyword is left out altogether, so OPResult falls back on its own
// default rather than receiving an explicit None.
py::object error_result(py::handle msg, py::handle details) {
    if (details.is_none()) return name("OPResult")(py::arg("error") = true, py::arg("msg") = msg);
    return name("OPResult")(py::arg("error") = true, py::arg("msg") = msg, py::arg("details") = details);
}

// The scope on e is opened before OPResult is called and closes on return, so the call with
// exc_info = true runs entirely inside it.
py::object exc_result(py::error_already_set& e, py::handle msg) {
    tc::HandledScope scope(e);
    return name("OPResult")(py::arg("error") = true, py::arg("msg") = msg, py::arg("exc_info") = true);
}

// Accepts None, and drops an ordinary Python error from disconnect, so callers can use it during
// cleanup without losing the result or exception they already hold. Only errors that
// must_propagate selects get out.
void close_quietly(py::handle client) {
    if (client.is_none()) return;
    try {
        client.attr("disconnect")();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
}

// Returns as soon as the thread has started and never joins it. The caller gets neither the
// target's return value nor its exceptions, so a target has to report failures itself.
void start_thread(py::handle target, py::tuple args) {
    py::object thread = tc::module("threading").attr("Thread")(py::arg("target") = target, py::arg("args") = args);
    thread.attr("start")();
}

// Uses Python's str(), so None becomes the text "None" and not an empty string.
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

py::object core_logger(py::handle self) { return self.attr("logger"); }

// A naive local wall-clock time. The wait for a new worker subtracts two of these, so a change of
// the system clock during the wait shifts the measured span.
py::object now() { return tc::module("datetime").attr("datetime").attr("now")(); }

py::object cloud_manager(py::handle self) { return self.attr("cloud_manager"); }

void register_imports(py::module_& m) {
    // Imported without binding a name in m; a failure here stops the load before any other import.
    tc::module("pandas");
    tc::import_names(m, {
                            {"tarvenacore.api_def", "TRVRequest"},
                            {"tarvenacore.api_def", "TRVResponse"},
                            {"tarvenacore.api_def", "PingRequest"},
                            {"tarvenacore.api_def", "ViewLogsRequest"},
                            {"tarvenacore.api_def", "ViewLogsResponse"},
                            {"tarvenacore.api_def", "CloneLogsRequest"},
                            {"tarvenacore.api_def", "CreateProcessRequest"},
                            {"tarvenacore.api_def", "CreateProcessResponse"},
                            {"tarvenacore.api_def", "KillProcessRequest"},
                            {"tarvenacore.api_def", "KillProcessesRequest"},
                            {"tarvenacore.api_def", "RestartNodeSvcRequest"},
                            {"tarvenacore.api_def", "ReplicateNodeRequest"},
                            {"tarvenacore.skyatlas", "CloudNode"},
                            {"tarvenacore.skyatlas", "CloudRegion"},
                            {"tarvenacore.skyatlas", "CloudAuth"},
                            {"tarvenacore.skyatlas", "NodeState"},
                            {"tarvenacore.skyatlas", "AdditionalParams"},
                            {"tarvenacore.skyatlas", "CloudInstanceTypeDef"},
                            {"tarvenacore.skyatlas", "CloudInstanceConfig"},
                            {"tarvenacore.skyatlas", "InstanceTemplate"},
                            {"tarvenacore.skyatlas", "InstanceTemplatePayType"},
                            {"tarvenacore.hostforge", "cloud_manager_glbl"},
                            {"tarvenacore.basesettings", "basesettings_glbl"},
                            {"tarvenacore.journaldesk", "get_logger"},
                            {"tarvenacore.journaldesk", "Log"},
                            {"tarvenacore.basekinds", "OPResult"},
                            {"tarvenacore.basekinds", "CoreDef"},
                            {"tarvenacore.hostcargo", "InstanceFilesManager"},
                            {"tarvenacore.seatsettings", "seatsettings_glbl"},
                            {"tarvenacore.util", "OSHelper"},
                            {"tarvenacore.socketline", "WebSocketClient"},
                        });
}

// Each add function registers its methods on the same builder, and build comes last, once the
// logger and all groups are on it.
void register_api_manager(py::module_& m) {
    tc::ClassBuilder b(m, "APIManager");
    b.doc("The facade through which callers reach worker nodes and their processes: single requests, "
          "process creation, pooling and kills, launches and the wait for a new worker, life-cycle "
          "requests, replication, logs and file transfers. One instance serves the process: "
          "gatewarden_glbl.");
    // Set on the class and not per instance; core_logger(self) reaches it through ordinary
    // attribute lookup.
    b.attr("logger", tc::logger("CORE"));
    // in the class's order of declaration
    add_channel_ops(b);
    add_transfer_ops(b);
    add_clone_op(b);
    add_launch_ops(b);
    add_ping_check_op(b);
    add_wait_ops(b);
    add_process_ops(b);
    b.build();
}

// Calls the class without arguments while the module loads, so register_api_manager must have run
// first, and an error in the constructor makes the import fail.
void register_shared(py::module_& m) { m.attr("gatewarden_glbl") = m.attr("APIManager")(); }

}  // namespace gatewarden
