/*
 * Assembles the linkstore Python module in two phases: the collaborators are imported first, then
 * the register functions add the classes. Order matters in the second phase where a class names
 * its base, because the base is read from the half-built module. Links between classes that are
 * used only inside methods, such as a provider making its store, are resolved when the method
 * runs.
 */
#include "linkstore.hpp"

TC_MODULE(linkstore, m) {
    m.doc() = "Connection providers of regions: the kinds of defined connection, the provider base, the store of "
              "locally saved data connections, the providers of cluster, AWS and local-container regions and "
              "the provider factory.";
    // Collaborators, imported while loading (a missing one fails the load);
    // the operations look them up again at call time.
    tc::module("threading");
    tc::module("uuid");
    // The names are imported into the module itself, which is where own() finds OPResult,
    // DefinedConnection and the others at call time.
    tc::import_names(m, {
        {"tarvenacore.api_base", "ConnConf"},
        {"tarvenacore.skyatlas", "CloudRegion"},
        {"tarvenacore.skyatlas", "K8sRegion"},
        {"tarvenacore.skyatlas", "AWSRegion"},
        {"tarvenacore.skyatlas", "LocalContainerRegion"},
        {"tarvenacore.skyatlas", "DefinedConnection"},
        {"tarvenacore.skyatlas", "ModelsConnection"},
        {"tarvenacore.skyatlas", "WorkflowsConnection"},
        {"tarvenacore.skyatlas", "ExperimentConnection"},
        {"tarvenacore.skyatlas", "ObservabilityConnection"},
        {"tarvenacore.hostforge", "cloud_manager_glbl"},
        {"tarvenacore.conf_model", "DefinedConnectionConfiguration"},
        {"tarvenacore.basesettings", "basesettings_glbl"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.basekinds", "OPResult"},
        {"tarvenacore.helmline", "K8sConsoleClient"},
    });
    linkstore::register_store(m);           // DefinedConnectionLocalReaderWriter
    // Has to come before the local provider, which takes DefinedConnectionProvider from the module
    // as its base.
    linkstore::register_kinds(m);           // DefinedConnectionType, DefinedConnectionProvider
    linkstore::register_k8s_provider(m);    // K8sDefinedConnectionProvider
    linkstore::register_local_provider(m);  // LocalSavedDefinedConnectionProvider
    linkstore::register_factory(m);         // DefinedConnectionProviderFactory
}
