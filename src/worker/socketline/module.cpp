#include "socketline.hpp"

TC_MODULE(socketline, m) {
    m.doc() = "The worker websocket client of tarvenacore: WebSocketClient.";
    // What the client works with, imported while loading (a missing module or
    // name fails the load); the operations look them up again at call time.
    tc::module("websocket");
    tc::module("tarvenacore.api_def");  // reply classes are found in it by name
    tc::import_names(m, {
        {"tarvenacore.basekinds", "CoreDef"},
        {"tarvenacore.basekinds", "OPResult"},
        {"tarvenacore.basekinds", "Err"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.basesettings", "basesettings_glbl"},
        {"tarvenacore.socketwire", "APIFooter"},
        {"tarvenacore.socketwire", "SysCmd"},
        {"tarvenacore.skyatlas", "CloudNode"},
        {"tarvenacore.diskview", "LocalFile"},
        {"tarvenacore.computekit", "DataFrameUtil"},
        {"tarvenacore.hostcargo", "InstanceFilesManager"},
    });
    socketline::register_handshake(m);  // _BoundedHandshakeWebSocket
    socketline::register_client(m);     // WebSocketClient
}
