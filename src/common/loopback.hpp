// The one probe of a local port: does something accept a TCP connection on
// 127.0.0.1. Every check of a local port takes it; no module opens a socket
// by itself.
#pragma once

#include "gil.hpp"

namespace py = pybind11;

namespace tc {

// What a TCP connection attempt to 127.0.0.1:port meets: accepted, refused
// (or any failure; also a port outside 0 to 65535), or no answer within
// `limit` seconds (a listener that never accepts). With `socket_errors` a
// failure to create the socket raises OSError; otherwise it counts as
// refused. Releases the GIL while it waits.
enum class LoopbackAnswer { Accepted, Refused, NoAnswer };
LoopbackAnswer probe_loopback(py::handle port, double limit, bool socket_errors);

}  // namespace tc
