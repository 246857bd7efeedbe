#include "passdesk.hpp"

TC_MODULE(passdesk, m) {
    m.doc() = "Console access tokens of tarvenacore: K8sTokenManager.";
    // What the manager works with, imported while loading (a missing module or
    // name fails the load); the operations look them up again at call time.
    tc::module("datetime");
    tc::require_http_client();
    tc::import_from("tarvenacore.api_k8s", "K8sAuthToken");
    tc::import_from("tarvenacore.basesettings", "basesettings_glbl");
    tc::import_from("tarvenacore.journaldesk", "get_logger");
    tc::import_from("tarvenacore.journaldesk", "Log");
    tc::import_from("tarvenacore.util", "UnauthorizedError");
    passdesk::register_token_manager(m);  // K8sTokenManager
}
