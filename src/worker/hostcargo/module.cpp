#include "hostcargo.hpp"

TC_MODULE(hostcargo, m) {
    m.doc() = "Instance files of tarvenacore: the client's folder of each node with its session "
              "certificates, ssh key pair copy and ssh connection script.";
    // What the manager uses, loaded in this order; each is looked up again in
    // its own module at the moment of use.
    tc::import_names(m, {{"tarvenacore.journaldesk", "get_logger"},
                         {"tarvenacore.journaldesk", "Log"},
                         {"tarvenacore.basesettings", "CoreConf"},
                         {"tarvenacore.util", "OSHelper"}});
    hostcargo::register_instance_files(m);  // InstanceFilesManager
}
