/*
 * Fills the module in a fixed order when it is imported: names first, then the classes, and last
 * the shared instance, which needs APIManager.
 */
#include "gatewarden.hpp"

TC_MODULE(gatewarden, m) {
    m.doc() = "The API manager of tarvenacore: APIManager with its shared instance gatewarden_glbl, "
              "and the per-caller worker process holder WebsClientManager.";
    gatewarden::register_imports(m);      // pandas, api_def, skyatlas, hostforge, basesettings, ...
    gatewarden::register_api_manager(m);  // APIManager
    gatewarden::register_holder(m);       // WebsClientManager
    gatewarden::register_shared(m);       // gatewarden_glbl
}
