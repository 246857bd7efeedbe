// The API manager: the process-wide facade (APIManager, shared as
// gatewarden_glbl) through which callers reach worker nodes and the worker
// processes on them, and the per-caller process holder WebsClientManager.
#pragma once

#include "common.hpp"

#include <string>

namespace gatewarden {

constexpr const char* kModule = "tarvenacore.gatewarden";

// ---- module topics, in load order ------------------------------------------------
void register_imports(py::module_& m);      // names bound at load
void register_api_manager(py::module_& m);  // APIManager
void register_holder(py::module_& m);       // WebsClientManager
void register_shared(py::module_& m);       // gatewarden_glbl

// ---- the operation groups of APIManager, one per source file ----------------------
void add_channel_ops(tc::ClassBuilder& b);    // construction, clients, requests, ping, log view (channel.cpp)
void add_clone_op(tc::ClassBuilder& b);       // clone_logs (channel.cpp)
void add_ping_check_op(tc::ClassBuilder& b);  // _check_for_ping_err (channel.cpp)
void add_launch_ops(tc::ClassBuilder& b);     // images, launch and its trial (launch.cpp)
void add_wait_ops(tc::ClassBuilder& b);       // readiness wait, start, stop, termination (launch.cpp)
void add_process_ops(tc::ClassBuilder& b);   // processes, pool, kills, restart, replication (processes.cpp)
void add_transfer_ops(tc::ClassBuilder& b);  // file upload and download (transfer.cpp)

// ---- shared helpers (imports.cpp) -------------------------------------------------
// A name bound on this module at load, looked up at the moment of use (so
// tests may replace it).
py::object name(const char* n);
// CoreDef.<n>, read at every use.
py::object coredef(const char* n);
// OPResult(success=True)
py::object success_result();
// OPResult(error=True, msg=msg[, details=details])
py::object error_result(py::handle msg, py::handle details = py::none());
// OPResult(error=True, msg=msg, exc_info=True) for the error `e`.
py::object exc_result(py::error_already_set& e, py::handle msg);
// Closes a client this code opened for itself; a failure to close is ignored.
void close_quietly(py::handle client);
// Starts a plain (non-daemon) background thread running target(*args).
void start_thread(py::handle target, py::tuple args);
// str(v)
std::string text(py::handle v);
// The class logger of APIManager.
py::object core_logger(py::handle self);
// datetime.datetime.now()
py::object now();
// self.cloud_manager
py::object cloud_manager(py::handle self);

}  // namespace gatewarden
