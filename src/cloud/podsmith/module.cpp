/*
 * Fills the Python module in three steps, imports first, because building the class reads names
 * that the first step binds.
 */
#include "podsmith.hpp"

TC_MODULE(podsmith, m) {
    m.doc() = "The local container worker of tarvenacore: the platform's worker image run as one "
              "local container through the docker or podman command line.";
    podsmith::register_imports(m);           // skyatlas, basesettings, basekinds, journaldesk
    podsmith::register_constants(m);         // ENGINE_COMMAND_TIMEOUT_SEC
    podsmith::register_container_helper(m);  // ContainerHelper
}
