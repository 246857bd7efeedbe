// WebsClientManager: one reusable worker process for one caller on one node,
// refused while the node has no free process capacity.
#include "gatewarden.hpp"

namespace gatewarden {
namespace {

// Attached to the capacity refusals and also to the result for an unexpected error in
// get_socketline.
constexpr const char* kDetails =
    "One of the following can help: \n"
    "- Close unused worksheets\n"
    "- Cancel active connections in Explore tab\n"
    "- Restart the app\n"
    "- Create a new Worker\n"
    "- Use larger Workers with more capacity";

// Looked up at each use, because the shared manager is registered after this class in the module's
// load order.
py::object api() { return name("gatewarden_glbl"); }

// Takes the name from the actual type, so the log lines show a subclass under its own name.
std::string class_name(py::handle self) { return text(py::type::handle_of(self).attr("__name__")); }

void holder_init(py::handle self, py::handle node) {
    self.attr("node") = node;
    tc::host_assert(!node.is_none(), "Worker must be provided to create socketline");
    self.attr("logger") = tc::logger("CORE");
    // No process is started here: the first get_socketline call creates it.
    self.attr("_socketline") = py::none();
}

// Runs in three steps: refuse when the node is full, reuse the held client if it is idle,
// otherwise end it and create another. Failures in the last two steps come back as a result, but
// reading the node's name here happens outside both try blocks and can raise.
py::object get_socketline(py::handle self) {
    py::object node = self.attr("node");
    py::str msg("Worker " + text(node.attr("name")) +
                " does not have any free process capacity left. Please view details for more info.");
    py::str details(kDetails);
    py::object logger = self.attr("logger");
    try {
        py::object free = node.attr("free_process_count");
        // A count of None means unknown and does not block, 0 or less refuses, and 1 goes on. The
        // test stands before the reuse step, so an idle held client is not handed out either while
        // the node is full.
        if (!free.is_none() && free <= py::int_(0)) {
            return py::make_tuple(py::none(), error_result(msg, details));
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        // A failed check is only logged, and control falls through to the steps below as if
        // capacity were available.
        tc::log(logger, "error", "Could not check for free processes", true);
    }
    try {
        py::object held = self.attr("_socketline");
        if (!held.is_none()) {
            py::object webs = held.attr("webs");
            // The held client counts as idle only if it has a webs object that is not connected. A
            // connected one, or a client whose webs is None, is ended and replaced.
            if (!webs.is_none() && !tc::truthy(webs.attr("connected"))) {
                tc::log(logger, "debug",
                        "Using existing process for Worker: " + text(node.attr("instance_id")) +
                            " - process id: " + text(held.attr("process_id")) + " - class: " + class_name(self));
                return py::make_tuple(held, success_result());
            }
            // If this call raises, the lines after it are skipped: the holder keeps its client and
            // the caller gets the error result built below.
            api().attr("kill_process")(py::arg("node") = node, py::arg("process_id") = held.attr("process_id"));
            // The process is being ended: its client is never handed out again.
            self.attr("_socketline") = py::none();
        }
        // Only the client at index 0 and the result at index 2 are used.
        py::tuple made = api().attr("create_process")(node);
        py::object client = made[0], result = made[2];
        // An error reported by the creation is returned as it is, with its own message in place of
        // the capacity text.
        if (tc::truthy(result.attr("error"))) return py::make_tuple(py::none(), result);
        tc::host_assert(!node.is_none());
        tc::log(logger, "debug",
                "New process for Worker: " + text(node.attr("instance_id")) + " - process id: " +
                    (client.is_none() ? std::string("?") : text(client.attr("process_id"))) +
                    " - class: " + class_name(self));
        // No error but also no client is reported as lack of capacity.
        if (client.is_none()) return py::make_tuple(py::none(), error_result(msg, details));
        // Stored only after every check has passed, so the holder never keeps a client from a
        // failed creation.
        self.attr("_socketline") = client;
        return py::make_tuple(client, success_result());
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        return py::make_tuple(py::none(), name("OPResult")(py::arg("error") = true, py::arg("msg") = msg,
                                                           py::arg("details") = details,
                                                           py::arg("exc_info") = true));
    }
}

// Serves both delete variants. With nothing held it returns at once, so a second delete after a
// successful one sends no further kill.
void kill_held(py::handle self, bool wait) {
    try {
        py::object held = self.attr("_socketline");
        if (held.is_none()) return;
        py::object node = self.attr("node");
        tc::log(self.attr("logger"), "info",
                std::string(wait ? "Killing process id sync: " : "Killing process id async: ") +
                    text(held.attr("process_id")) + " @ worker.uuid: " + text(node.attr("uuid")));
        // kill_async is the opposite of wait: delete passes false and delete_async passes true.
        api().attr("kill_process")(py::arg("node") = node, py::arg("process_id") = held.attr("process_id"),
                                   py::arg("kill_async") = !wait);
        // Cleared only after the kill call has returned. If that call raises, the client stays
        // held and a later delete can try again.
        self.attr("_socketline") = py::none();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        // Ordinary errors end here in the log, so callers of delete are not told that the kill
        // failed.
        tc::log(self.attr("logger"), "error", "Couldn't kill process.", true);
    }
}

void delete_sync(py::handle self) { kill_held(self, true); }
void delete_async(py::handle self) { kill_held(self, false); }

}  // namespace

void register_holder(py::module_& m) {
    tc::ClassBuilder c(m, "WebsClientManager");
    c.doc("Holds one reusable worker process (and its client) for one caller on one node.");
    c.init({"node"}, holder_init, "A holder for the node, with no process yet.");
    c.method("get_socketline", {}, get_socketline,
             "The client to use: the held one while it is idle, else a new process's (the held one is "
             "ended): (client or None, OPResult). Refused while the node has no free process capacity.");
    c.method("delete", {}, delete_sync, "Ends the held process and waits for the worker's answer.");
    c.method("delete_async", {}, delete_async, "Ends the held process on a background thread.");
    c.build();
}

}  // namespace gatewarden
