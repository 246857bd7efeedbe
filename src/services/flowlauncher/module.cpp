/*
 * Sets up the Python module in two steps: it binds the imported names on it, then adds the two
 * classes.
 */
#include "flowlauncher.hpp"

TC_MODULE(flowlauncher, m) {
    m.doc() = "Workflow deployment: WorkflowDeployMgr pushes the files of a local folder into the git "
              "repository of a workflow service; WorkflowDeployMgrFactory makes managers.";
    // Comes before register_manager, which reads get_logger and Log from the module while it
    // builds its class.
    tc::import_names(m, {
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.basekinds", "OPResult"},
        {"tarvenacore.api_k8s", "K8sConfig"},
        {"tarvenacore.skyatlas", "K8sRegion"},
        {"tarvenacore.helmline", "K8sConsoleClient"},
    });
    flowlauncher::register_manager(m);  // WorkflowDeployMgr
    flowlauncher::register_factory(m);  // WorkflowDeployMgrFactory
}
