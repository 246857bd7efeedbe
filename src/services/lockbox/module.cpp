#include "lockbox.hpp"

TC_MODULE(lockbox, m) {
    m.doc() = "SSH key pairs of cloud nodes: one private-key file per region, user and month, reused "
              "from the key pair folder or created in the cloud.";
    // Loaded in this order (a missing one fails the load); the operations
    // look each up again in its own module at the moment of use.
    tc::import_names(m, {{"tarvenacore.skyatlas", "CloudRegion"},
                         {"tarvenacore.skyatlas", "CloudAuth"},
                         {"tarvenacore.hostforge", "CloudManager"},
                         {"tarvenacore.journaldesk", "get_logger"},
                         {"tarvenacore.journaldesk", "Log"},
                         {"tarvenacore.basekinds", "OPResult"},
                         {"tarvenacore.basekinds", "OPResultErrorCode"},
                         {"tarvenacore.util", "OSHelper"}});
    lockbox::register_key_pair_manager(m);  // KeyPairManager
}
