#include "passdesk.hpp"

PYBIND11_MODULE(passdesk, m) {
    m.doc() = "Console access tokens of tarvenacore: K8sTokenManager.";
    // The manager reads the proxy settings and logs through the CORE channel.
    py::module_::import("tarvenacore.basesettings");
    py::module_::import("tarvenacore.journaldesk");
    passdesk::register_token_manager(m);  // K8sTokenManager
}
