#include "servingline.hpp"

TC_MODULE(servingline, m) {
    m.doc() = "The model host client: model host addresses, failed replies as results, the "
              "metadata read and the model upload.";
    // Collaborators, imported while loading (a missing one fails the load);
    // the operations look them up again at call time.
    tc::module("os");
    tc::module("time");
    tc::module("urllib.parse");
    tc::require_http_client();
    tc::import_names(m, {
        {"tarvenacore.basekinds", "OPResult"},
        {"tarvenacore.basekinds", "OPResultErrorCode"},
        {"tarvenacore.basekinds", "CoreDef"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.basesettings", "basesettings_glbl"},
        {"tarvenacore.basestate", "basestate_glbl"},
        {"tarvenacore.api_def", "ModelAPIHeaderMeta"},
        {"tarvenacore.api_def", "ModelConfig"},
        {"tarvenacore.api_k8s", "ModelVersionInfo"},
    });
    servingline::register_url_info(m);   // ModelHostUrlInfo
    servingline::register_resolver(m);   // ModelHostUrlResolver
    servingline::register_converter(m);  // ApiErrorConverter
    servingline::register_form(m);       // _StreamedForm
    servingline::register_client(m);     // ModelHostClient
}
