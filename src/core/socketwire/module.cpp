#include "socketwire.hpp"

TC_MODULE(socketwire, m) {
    m.doc() = "Websocket message framing of tarvenacore: APIFooter and SysCmd.";
    // The footer reads its scan bound from CoreDef; load basekinds with us.
    tc::module("tarvenacore.basekinds");
    socketwire::register_footer(m);  // APIFooter
    socketwire::register_syscmd(m);  // SysCmd
    socketwire::register_credentials(m);  // _without_credentials
}
