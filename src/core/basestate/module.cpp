/*
 * Sets the module's docstring, then has register_context add its contents.
 */
#include "basestate.hpp"

TC_MODULE(basestate, m) {
    m.doc() = "Runtime context of tarvenacore: CoreContext and the shared basestate_glbl.";
    basestate::register_context(m);  // CoreContext, basestate_glbl
}
