/*
 * Sets the module's docstring, then has register_kinds add both enumerations.
 */
#include "envkinds.hpp"

TC_MODULE(envkinds, m) {
    m.doc() = "Configuration kinds (ConfType) and environments (TRVEnvironment) of tarvenacore.";
    envkinds::register_kinds(m);  // ConfType, TRVEnvironment
}
