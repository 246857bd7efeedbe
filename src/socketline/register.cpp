// The class WebSocketClient, put together from its groups of operations.
#include "socketline.hpp"

namespace socketline {

// Puts the Python class WebSocketClient together on one ClassBuilder. The logger attribute and the
// groups of operations are all added to that same builder, and build() comes last, once every
// group has added its members.
void register_client(py::module_& m) {
    tc::ClassBuilder b(m, "WebSocketClient");
    b.doc("The client of one process on one worker node: connection set-up, framing and compression, "
          "replies as results, reply objects, text or data frames, multi-part sends and receives, file "
          "uploads and downloads, and the worker's system statistics.");
    b.attr("logger", tc::logger("WEB_SOCKET"));
    add_state_ops(b);
    add_connect_ops(b);
    add_exchange_ops(b);
    add_request_ops(b);
    add_frame_ops(b);
    add_send_ops(b);
    add_receive_ops(b);
    add_stat_ops(b);
    b.build();
}

}  // namespace socketline
