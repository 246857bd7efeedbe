#include "basesettings.hpp"

TC_MODULE(basesettings, m) {
    m.doc() = "Core settings of tarvenacore: the INI settings store and the shared core.conf view.";
    // What the store needs, loaded in this order: the logging module (the
    // store's logger), the cluster login record, the constant catalogue and
    // the platform helper. Each is looked up again where it is used.
    tc::import_names(m, {
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.api_k8s", "K8sConfig"},
        {"tarvenacore.basekinds", "CoreDef"},
        {"tarvenacore.util", "OSHelper"},
    });
    basesettings::register_confbase(m);  // BASESETTINGS, ConfBase
    basesettings::register_secretbox(m); // _protect_secret, _reveal_secret
    basesettings::register_coreconf(m);  // CoreConf, basesettings_glbl
}
