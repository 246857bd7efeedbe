// The process handle: Process, the user's handle on one process of a worker.
// Its operations are grouped by topic, one file each: the handle itself
// (fields, scope, identity, text forms), loading, running and recording steps,
// the step builders, worker-side state and frames, the heartbeat and kill,
// saving, and the activity log and issues. Further groups (models, workflows,
// tasks) join the same class from files of their own.
#pragma once

#include "common.hpp"

namespace taskwarden {

constexpr const char* kModule = "tarvenacore.taskwarden";

// ---- module topics, in load order ---------------------------------------------------
void register_imports(py::module_& m);    // names bound at load (imports.cpp)
void register_process(py::module_& m);    // Process (handle.cpp)
void register_heartbeat_exit(py::module_& m);  // the exit hook that stops every heartbeat (heartbeat.cpp)

// ---- the operation groups of Process, one per source file ---------------------------
void add_handle_ops(tc::ClassBuilder& c);     // construction, scope, text forms, identity (handle.cpp)
void add_load_ops(tc::ClassBuilder& c);       // load, _load_from_node, connect_to_existing_node, ping (load.cpp)
void add_step_ops(tc::ClassBuilder& c);       // run_step, recorded steps, get_eng (steps.cpp)
void add_builder_ops(tc::ClassBuilder& c);    // column, value, ordering and grouping builders (builders.cpp)
void add_code_ops(tc::ClassBuilder& c);       // custom code, snippets, SQL, join (code.cpp)
void add_state_ops(tc::ClassBuilder& c);      // worker-side state, waiting, frames (state.cpp)
void add_heartbeat_ops(tc::ClassBuilder& c);  // _start_heartbeat, _heartbeat, kill (heartbeat.cpp)
void add_save_ops(tc::ClassBuilder& c);       // save, _save_on_node, save_sheetkit, caller stack (save.cpp)
void add_log_ops(tc::ClassBuilder& c);        // activity log, logs, issues (logs.cpp)

// ---- shared helpers (imports.cpp) ---------------------------------------------------
// A name bound on this module at load, read at the moment of use.
py::object name(const char* n);
// CoreDef.<n>, read at every use (tests shorten the heartbeat this way).
py::object coredef(const char* n);
// The shared API manager, gatewarden_glbl, looked up at the moment of use.
py::object api();
// A record class of the message module, looked up when an operation runs.
py::object message_cls(const char* n);
// The worksheet manager class, looked up when a handle is built.
py::object manager_cls();
// self.sheetdesk, which must be present (AssertionError without text otherwise).
py::object manager(py::handle self);
// The class logger of Process (its `logger` attribute).
py::object logger(py::handle self);
// str(v) joined: a + str(b) + ...
py::str join_text(std::initializer_list<py::object> parts);
// "<msg> <details>", each in its plain text form (None when absent).
py::str msg_and_details(py::handle result);

// The exchange lock of one worker client: every exchange a handle makes
// through its process's own client holds it, so two exchanges of one client
// never interleave. One lock per client object, made on first use.
py::object client_lock(py::handle client);

// Holds the exchange lock of a client (waiting as long as it takes, the GIL
// released) for its lifetime; a None client holds nothing.
class ExchangeGuard {
public:
    explicit ExchangeGuard(py::handle client);
    ~ExchangeGuard();
    ExchangeGuard(const ExchangeGuard&) = delete;
    ExchangeGuard& operator=(const ExchangeGuard&) = delete;

private:
    py::object lock_;
};

// The current client of the handle's worksheet manager (None when there is none).
py::object current_client(py::handle self);

}  // namespace taskwarden
