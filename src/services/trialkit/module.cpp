/*
 * Sets up the experiment tracking module by importing the state, logging and console names that
 * own() later looks up on it, then registering the manager and the facade.
 */
#include "trialkit.hpp"

TC_MODULE(trialkit, m) {
    m.doc() = "Experiment tracking: MLFlowTrackingServerMgr connects the MLflow client to an experiment "
              "service of the console or to the local experiment store; experiments.configure does it in one "
              "call. The MLflow library is loaded only when an experiment operation runs.";
    tc::module("os");
    tc::module("os.path");
    tc::import_names(m, {
        {"tarvenacore.basestate", "basestate_glbl"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.basekinds", "OPResult"},
        {"tarvenacore.basekinds", "CoreDef"},
        {"tarvenacore.helmline", "K8sConsoleClient"},
        {"tarvenacore.helmline", "K8sConsoleClientFactory"},
    });
    // Has to follow the imports above, because registration already calls get_logger and reads Log
    // from the module.
    trialkit::register_manager(m);  // MLFlowTrackingServerMgr
    trialkit::register_facade(m);   // experiments
}
