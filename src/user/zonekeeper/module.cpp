#include "zonekeeper.hpp"

TC_MODULE(zonekeeper, m) {
    m.doc() = "The region API: logged-in cluster regions with their workers, models, add-ons, connections "
              "and workflows, and the `regions` facade.";
    // Collaborators that are always there are loaded with the module; add-ons
    // (plugdesk), connections (linkkit) and workflow deployment
    // (flowlauncher) are looked up by the operations that need them.
    tc::module("os");
    tc::module("datetime");
    tc::module("json");
    tc::module("urllib.parse");
    tc::import_names(m, {
        {"tarvenacore.basekinds", "CoreDef"},
        {"tarvenacore.basekinds", "OPResult"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.basesettings", "basesettings_glbl"},
        {"tarvenacore.basestate", "basestate_glbl"},
        {"tarvenacore.skyatlas", "K8sRegion"},
        {"tarvenacore.skyatlas", "AdditionalParams"},
        {"tarvenacore.skyatlas", "CloudInstanceTypeDef"},
        {"tarvenacore.skyatlas", "CloudInstanceConfig"},
        {"tarvenacore.skyatlas", "InstanceTemplate"},
        {"tarvenacore.helmline", "K8sConsoleClient"},
        {"tarvenacore.helmline", "K8sConsoleClientFactory"},
        {"tarvenacore.gatewarden", "gatewarden_glbl"},
        {"tarvenacore.servingline", "ModelHostClient"},
        {"tarvenacore.labkeeper", "Worker"},
        {"tarvenacore.labkeeper", "WorkerSize"},
        {"tarvenacore.labkeeper", "WorkerImage"},
        {"tarvenacore.api_k8s", "K8sConfig"},
        {"tarvenacore.util", "TrvList"},
        {"tarvenacore.util", "JsonLoader"},
    });
    // Seconds before the first status check of a newly launched worker.
    m.attr("NEW_WORKER_FIRST_CHECK_SEC") = 3;
    zonekeeper::register_region(m);  // Region
    zonekeeper::register_facade(m);  // regions
}
