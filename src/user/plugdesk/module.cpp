#include "plugdesk.hpp"

// The region API names the region of an add-on only as a declared type: it
// is the module that loads this one, so it is never loaded from here.
TC_MODULE(plugdesk, m) {
    m.doc() = "Add-ons: AddOn, the read-only view of one external service of a cluster region, shown as a CSV "
              "row and opened in the web browser.";
    tc::import_names(m, {
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.api_k8s", "ExternalService"},
    });
    plugdesk::register_addon(m);  // AddOn
}
