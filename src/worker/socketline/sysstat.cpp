// WebSocketClient.refresh_system_stat: the worker's statistics and version,
// stored on the client's node.
#include "socketline.hpp"

namespace socketline {
namespace {

// Sends one status request through the client's own api_get_response and copies the answer onto
// the node, handing back the reply's op_result whichever way it went, so callers judge success
// from that and not from an exception alone.
py::object refresh_system_stat(py::handle self) {
    py::object api_def = tc::module("tarvenacore.api_def");
    py::object reply = self.attr("api_get_response")(api_def.attr("GetSystemStatRequest")());
    py::object result = reply.attr("op_result");
    py::object node = self.attr("node");
    if (!tc::truthy(result.attr("success"))) {
        // A failed request clears the old statistics so they don't pass for current ones; the
        // node's version stays as it was.
        node.attr("system_stat") = py::none();
        return result;
    }
    // A successful reply of another type carries no statistics to copy, so the node is left
    // untouched.
    if (!py::isinstance(reply, api_def.attr("GetSystemStatResponse"))) return result;
    {
        // Held for the two stores only: the request is over by now, and the lock is released
        // before the logging below.
        tc::TimedLock lock(self.attr("refresh_system_stat_lock"), "");
        node.attr("system_stat") = reply.attr("system_stat");
        node.attr("version") = reply.attr("node_version");
    }
    debug(self, py::str("Refreshed Worker system stat. Worker : ") + tc::to_text(node.attr("name")) +
                    py::str(" system_stat : ") + tc::to_text(reply.attr("system_stat")));
    return result;
}

}  // namespace

void add_stat_ops(tc::ClassBuilder& b) {
    b.method("refresh_system_stat", {}, refresh_system_stat,
             "Asks the worker for its statistics and version and stores them on the node; returns the reply's "
             "OPResult. TimeoutError when the statistics lock is not free within 3 seconds.");
}

}  // namespace socketline
