#include "labkeeper.hpp"

TC_MODULE(labkeeper, m) {
    m.doc() = "The worker handle: one worker node of a region with its processes, tasks, uploads, "
              "notebook and termination, and the views of worker sizes and images.";
    // Collaborators that are always there are loaded with the module; the
    // process handle (taskwarden) and the tunnels (burrowkit) are looked up
    // by the operations that need them.
    tc::module("os");
    tc::module("time");
    tc::module("uuid");
    tc::import_names(m, {
        {"tarvenacore.basekinds", "CoreDef"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.basestate", "basestate_glbl"},
        {"tarvenacore.skyatlas", "LocalCloudNode"},
        {"tarvenacore.skyatlas", "NodeState"},
        {"tarvenacore.gatewarden", "gatewarden_glbl"},
        {"tarvenacore.moverdesk", "FileTransferDef"},
        {"tarvenacore.moverdesk", "FileTransferManager"},
        {"tarvenacore.socketline", "WebSocketClient"},
        {"tarvenacore.api_base", "LocalFileConnConf"},
        {"tarvenacore.api_base", "WorkerFileConnConf"},
        {"tarvenacore.api_def", "RunTaskRequest"},
        {"tarvenacore.api_def", "CheckTaskStateRequest"},
        {"tarvenacore.api_def", "CheckTaskStateResponse"},
        {"tarvenacore.api_def", "TaskState"},
        {"tarvenacore.util", "TrvList"},
        {"tarvenacore.util", "BrowserHelper"},
    });
    // Seconds between two state requests of a task that is still running.
    m.attr("TASK_CHECK_INTERVAL_SEC") = 3;
    labkeeper::register_worker(m);  // Worker
    labkeeper::register_views(m);   // WorkerSize, WorkerImage
}
