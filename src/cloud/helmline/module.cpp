/*
 * Assembles the Python module of the console client at load time. It first imports the standard
 * library modules and the HTTP client, then binds names from the tarvenacore packages, and last
 * registers the four classes. The order matters for the class registration, which may already use
 * an imported module.
 */
#include "helmline.hpp"

TC_MODULE(helmline, m) {
    m.doc() = "The console client of cluster regions: K8sConsoleClient, K8sConsoleClientFactory, "
              "K8sResponseConverter and HiddenInputParser.";
    // Collaborators, imported while loading (a missing one fails the load);
    // the operations look them up again at call time.
    tc::module("base64");
    tc::module("json");
    tc::module("random");
    tc::module("re");
    tc::module("urllib.parse");
    tc::require_http_client();
    tc::module("html.parser");
    tc::module("io");
    tc::module("os.path");
    // Each pair is a module and the name taken from it. The pod and service code asks own() for
    // several of them by the same spelling, such as K8sCloudNode, OPResult and WorkflowService, so
    // a rename here has to be matched in those strings.
    tc::import_names(m, {
        {"datetime", "datetime"},
        {"tarvenacore.basekinds", "CoreDef"},
        {"tarvenacore.basekinds", "OPResult"},
        {"tarvenacore.basekinds", "OPResultErrorCode"},
        {"tarvenacore.basekinds", "TRVConn"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.basesettings", "basesettings_glbl"},
        {"tarvenacore.basestate", "basestate_glbl"},
        {"tarvenacore.passdesk", "K8sTokenManager"},
        {"tarvenacore.api_k8s", "K8sConfig"},
        {"tarvenacore.api_k8s", "K8sClusterDefinition"},
        {"tarvenacore.api_k8s", "ModelPrefix"},
        {"tarvenacore.api_k8s", "ModelMeta"},
        {"tarvenacore.api_k8s", "ModelMetaVersion"},
        {"tarvenacore.api_k8s", "ModelDeployment"},
        {"tarvenacore.api_k8s", "ExternalServiceType"},
        {"tarvenacore.api_k8s", "ExternalService"},
        {"tarvenacore.api_k8s", "WorkflowService"},
        {"tarvenacore.api_k8s", "ExperimentService"},
        {"tarvenacore.api_k8s", "ObservabilityService"},
        {"tarvenacore.api_base", "ConnConf"},
        {"tarvenacore.api_base", "ConnConfClassFactory"},
        {"tarvenacore.skyatlas", "K8sRegion"},
        {"tarvenacore.skyatlas", "K8sCloudNode"},
        {"tarvenacore.skyatlas", "CloudInstanceTypeDef"},
        {"tarvenacore.skyatlas", "CloudInstanceConfig"},
        {"tarvenacore.skyatlas", "InstanceTemplate"},
        {"tarvenacore.skyatlas", "InstanceTemplatePayType"},
        {"tarvenacore.skyatlas", "AdditionalParams"},
        {"tarvenacore.skyatlas", "NodeState"},
        {"tarvenacore.skyatlas", "DefinedConnection"},
    });
    // HiddenInputParser derives from HTMLParser, and its registration looks that base class up at
    // once. html.parser is therefore needed while loading, not just at the first sign-in.
    helmline::register_hidden_input_parser(m);  // HiddenInputParser
    helmline::register_converter(m);  // K8sResponseConverter
    helmline::register_client(m);     // K8sConsoleClient
    helmline::register_factory(m);    // K8sConsoleClientFactory
}
