#include "taskwarden.hpp"

TC_MODULE(taskwarden, m) {
    m.doc() = "The process handle of tarvenacore: Process, the user's handle on one process of a worker.";
    taskwarden::register_imports(m);         // gatewarden, skyatlas, basekinds, steps, socketline, sheetkit, ...
    taskwarden::register_process(m);         // Process
    taskwarden::register_heartbeat_exit(m);  // every heartbeat stops when the interpreter exits
}
