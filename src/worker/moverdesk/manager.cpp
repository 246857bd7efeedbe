// FileTransferManager: chooses the handler of the definition's kind (taking a
// worker process for every kind that runs through a worker), lets it load the
// file status of both sides, runs its transfer and keeps the transfer status.
// The worker process taken for a handler is ended in the background once the
// handler is done with it: when the transfer ends, when the handler could not
// be made ready, or when a check fails after the process was taken.
#include "moverdesk.hpp"

#include <string>

namespace moverdesk {
namespace {

const char* const kStopped = "Transfer stopped with error";
const char* const kNoConnection = "Could not create connection. (socketline)";
const char* const kNotReady = "Couldn't start transfer. FileTransfer is not ready.";
const char* const kFinished = "Transfer finished successfully";

py::object api_manager() { return tc::lookup("tarvenacore.gatewarden", "gatewarden_glbl"); }
py::object handler_class(const char* name) { return tc::lookup("tarvenacore.moverkit", name); }
bool manager_is_a(py::handle value, const char* cls) { return py::isinstance(value, api_base(cls)); }

// Disconnects a worker client and asks the API manager to end its process in
// the background. Failures to do so are not the transfer's concern.
void end_worker(py::handle client) {
    // None stands for a handler that runs without a worker, or for a worker that was already
    // ended.
    if (client.is_none()) return;
    try {
        client.attr("disconnect")();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    // The two steps have separate try blocks so that an ordinary failure to disconnect, for
    // example on a connection already lost, still lets the process be ended.
    try {
        api_manager().attr("kill_process")(py::arg("node") = client.attr("node"),
                                           py::arg("process_id") = client.attr("process_id"));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
}

// Ends the worker process of the manager's current handler (once).
void end_current_worker(py::handle self) {
    py::object client = self.attr("_worker");
    // The field is cleared before the client is ended, so a second call finds None and does
    // nothing, even if end_worker throws.
    self.attr("_worker") = py::none();
    end_worker(client);
}

void manager_init(py::handle self, py::handle file_transfer_def, py::handle on_file_package_transferred) {
    self.attr("logger") = tc::lookup("tarvenacore.journaldesk", "get_logger")(
        tc::lookup("tarvenacore.journaldesk", "Log").attr("CORE"));
    self.attr("file_transfer_def") = file_transfer_def;
    self.attr("on_file_package_transferred") = on_file_package_transferred;
    // transfer() takes INITIAL as the sign that get_ready has still to run.
    self.attr("status") = state("INITIAL");
    self.attr("handler") = py::none();
    // The client is kept apart from the handler so that its process can be ended and forgotten
    // while the handler stays in place.
    self.attr("_worker") = py::none();
}

py::object create_socketline(py::handle, py::handle node) {
    // The API manager answers with a sequence: the client is at index 0 and the result of the call
    // at index 2. The item between them is not used.
    py::tuple made = api_manager().attr("create_process")(node);
    py::object client = made[0], result = made[2];
    // The reported error is tested before the missing client, so the caller gets the API's own
    // message when there is one and the general text only when the client is absent without an
    // error.
    if (tc::truthy(result.attr("error"))) tc::raise(PyExc_ConnectionError, result.attr("msg"));
    if (client.is_none()) tc::raise(PyExc_ConnectionError, kNoConnection);
    return client;
}

// Builds a handler with a freshly taken worker client; a failed check after the
// client was taken, or a failing constructor, ends that client's process.
template <typename Build>
py::object with_client(py::handle self, py::handle node, Build build) {
    // The client is taken outside the try block: if this call raises, there is no client to end.
    // Going through the attribute also lets a subclass put its own _create_socketline in place.
    py::object client = self.attr("_create_socketline")(node);
    try {
        return build(client);
    } catch (abi::__forced_unwind&) {
        // The GNU C++ runtime uses this exception to unwind a thread that is being ended. It must
        // be passed on, and no Python calls are made during it, so it is kept apart from the
        // general handler below.
        throw;
    } catch (...) {
        // On success the process stays alive and passes to the handler; here no handler came into
        // being, so nobody else would end it.
        end_worker(client);
        throw;
    }
}

py::object get_handler(py::handle self) {
    py::object def = self.attr("file_transfer_def");
    py::object type = def.attr("file_transfer_type");
    py::object source_node = def.attr("source_node"), target_node = def.attr("target_node");
    py::object source_conf = def.attr("source_conn_conf"), target_conf = def.attr("target_conn_conf");
    py::object paths = def.attr("source_path_list"), target_dir = def.attr("target_dir_path");
    py::object callback = self.attr("on_file_package_transferred");
    py::object cut = def.attr("source_path_to_cut"), skip = def.attr("skip_unmodified_files");
    // Compares with Python equality against a member looked up by name, so a misspelt name raises
    // AttributeError rather than giving false.
    auto is = [&](const char* member) { return type.equal(kind(member)); };

    if (is("LOCAL_TO_NODE")) {
        // The node is checked before with_client, so a definition without one fails before any
        // worker process is taken. The handlers are called by position, so the argument order here
        // has to match their constructors.
        tc::host_assert(!target_node.is_none());
        return with_client(self, target_node, [&](py::handle client) {
            return handler_class("LocalToWorkerFileTransferHandler")(client, paths, target_dir, callback, cut, skip);
        });
    }
    if (is("NODE_TO_LOCAL")) {
        tc::host_assert(!source_node.is_none());
        return with_client(self, source_node, [&](py::handle client) {
            return handler_class("NodeToLocalFileTransferHandler")(client, paths, target_dir, callback, cut, skip);
        });
    }
    if (is("LOCAL_TO_LOCAL")) {
        // This is the one kind that takes no worker client. get_ready then finds no process to
        // look after unless the handler itself offers a socketline.
        return handler_class("LocalToLocalFileTransferHandler")(paths, target_dir, callback, cut, skip);
    }
    if (is("LOCAL_TO_CLOUD")) {
        // The worker is taken on target_node although the target is a bucket, so a definition of
        // this kind needs that node as well as the storage configuration.
        tc::host_assert(!target_node.is_none());
        return with_client(self, target_node, [&](py::handle client) {
            return handler_class("LocalToCloudFileTransferHandler")(client, target_conf, paths, target_dir, callback,
                                                                    cut, skip);
        });
    }
    if (is("CLOUD_TO_CLOUD")) {
        tc::host_assert(!source_node.is_none());
        return with_client(self, source_node, [&](py::handle client) {
            // These checks run after the client was taken. A failed one leaves through
            // with_client, which ends the process before the AssertionError reaches the caller.
            tc::host_assert(manager_is_a(source_conf, "S3ConnConf"));
            tc::host_assert(manager_is_a(target_conf, "S3ConnConf"));
            return handler_class("CloudToCloudFileTransferHandler")(client, source_conf, target_conf, paths,
                                                                    target_dir, callback, cut, skip);
        });
    }
    if (is("CLOUD_TO_LOCAL")) {
        tc::host_assert(!source_node.is_none());
        return with_client(self, source_node, [&](py::handle client) {
            tc::host_assert(manager_is_a(source_conf, "S3ConnConf"));
            tc::host_assert(manager_is_a(target_conf, "LocalFileConnConf"));
            return handler_class("CloudToLocalFileTransferHandler")(client, source_conf, target_conf, paths,
                                                                    target_dir, callback, cut, skip);
        });
    }
    if (is("NODE_TO_SAME_NODE")) {
        // derive_kind treats two missing nodes as equal, so such a definition can be built with
        // this kind. It passes this comparison as well and is stopped by the None check further
        // down, before a worker is asked for.
        tc::host_assert(source_node.equal(target_node));
        tc::host_assert(manager_is_a(source_conf, "WorkerFileConnConf"));
        tc::host_assert(manager_is_a(target_conf, "WorkerFileConnConf"));
        tc::host_assert(!source_node.is_none());
        return with_client(self, source_node, [&](py::handle client) {
            return handler_class("WorkerToSameWorkerFileTransferHandler")(client, source_conf, paths, target_dir,
                                                                          callback, cut, skip);
        });
    }
    if (is("NODE_TO_CLOUD")) {
        tc::host_assert(manager_is_a(source_conf, "WorkerFileConnConf"));
        tc::host_assert(manager_is_a(target_conf, "S3ConnConf"));
        tc::host_assert(!source_node.is_none());
        return with_client(self, source_node, [&](py::handle client) {
            return handler_class("NodeToCloudFileTransferHandler")(client, target_conf, paths, target_dir, callback,
                                                                   cut, skip);
        });
    }
    // The eight members of FileTransferType each have a branch above, so a new member ends here
    // until it gets one too.
    tc::raise(PyExc_NotImplementedError,
              "File transfer type: " + py::str(type).cast<std::string>() + " not supported.");
}

// Runs a load of the handler; when it raises or fails, the handler's worker
// process is ended (the handler is of no further use) and the outcome passes on.
py::object load(py::handle self, py::handle handler, const char* what) {
    py::object result;
    try {
        result = handler.attr(what)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Ending the worker here covers a load that raises; the check after the try block covers a
        // load that returns a result without success. Both leave _worker as None, and the caller
        // still sees the original exception or result.
        end_current_worker(self);
        throw;
    }
    if (!tc::truthy(result.attr("success"))) end_current_worker(self);
    return result;
}

py::object get_ready(py::handle self) {
    // The new handler is built first. If that raises, the earlier handler and its worker are still
    // in place, because nothing on the manager has been changed yet.
    py::object handler = self.attr("_get_handler")();
    // The earlier handler (if any) is replaced: its worker process is ended.
    end_current_worker(self);
    self.attr("handler") = handler;
    // Only a handler with a socketline has a process to end. The field must be set before the
    // loads below, since load() ends whatever _worker holds when one of them fails.
    self.attr("_worker") = py::hasattr(handler, "socketline") ? py::object(handler.attr("socketline")) : py::none();
    py::object source = load(self, handler, "load_source_file_status");
    // A source that cannot be listed ends the preparation: the target is not loaded, and the
    // caller gets the source's result with its messages.
    if (!tc::truthy(source.attr("success"))) return source;
    py::object target = load(self, handler, "load_target_file_status");
    // A failed load does not touch the status. Coming from INITIAL it is still INITIAL afterwards,
    // which is how transfer() notices that preparation failed.
    if (tc::truthy(target.attr("success"))) self.attr("status") = state("READY");
    return target;
}

py::object op_result() { return tc::lookup("tarvenacore.basekinds", "OPResult"); }

py::object transfer(py::handle self) {
    // A caller that has already run get_ready arrives with READY, and the file status is not
    // loaded a second time.
    if (py::object(self.attr("status")).equal(state("INITIAL"))) {
        py::object ready = self.attr("get_ready")();
        // Success is judged by the status and the handler, not by the returned result, which
        // serves only to pass its messages on as details.
        if (!py::object(self.attr("status")).equal(state("READY")) || self.attr("handler").is_none()) {
            return op_result()(py::arg("error") = true, py::arg("msg") = kNotReady,
                               py::arg("details") = ready.attr("msgs"));
        }
    }
    py::object handler = self.attr("handler");
    tc::host_assert(!handler.is_none());
    // Set before the handler runs, so code called during the transfer, such as the progress
    // callback, sees IN_PROGRESS.
    self.attr("status") = state("IN_PROGRESS");
    try {
        handler.attr("transfer")();
        self.attr("status") = state("FINISHED");
    } catch (py::error_already_set& e) {
        // Errors that must_propagate picks out are not turned into a result. The worker is still
        // ended before they pass on.
        if (tc::must_propagate(e)) {
            end_current_worker(self);
            throw;
        }
        // Logging with a traceback and building a result with exc_info both need a Python
        // exception that is currently being handled. The scope provides this as an except block
        // would, so both have to stay inside it.
        tc::HandledScope scope(e);
        tc::log(self.attr("logger"), "error", kStopped, true);
        self.attr("status") = state("STOPPED_WITH_ERROR");
        py::object result = op_result()(py::arg("error") = true, py::arg("msg") = kStopped,
                                        py::arg("exc_info") = true);
        // The result is built first, so it describes the handler's failure before the clean-up
        // makes further Python calls.
        end_current_worker(self);
        return result;
    }
    end_current_worker(self);
    return op_result()(py::arg("success") = true, py::arg("msg") = kFinished);
}

}  // namespace

void register_manager(py::module_& m) {
    tc::ClassBuilder b(m, "FileTransferManager");
    b.doc("Carries out one transfer: chooses the handler of the definition's kind, makes it ready, runs "
          "it and keeps the transfer status.");
    // The callback is optional; manager_init stores it as it comes and get_handler hands it to
    // each kind of handler.
    b.init({"file_transfer_def", tc::opt("on_file_package_transferred")}, manager_init,
           "Holds the definition and the progress callback; status INITIAL, no handler.");
    b.method("get_ready", {}, get_ready,
             "Chooses a new handler and loads the file status of the source, then of the target; "
             "READY when both loads succeed. Returns the result of the last load run.");
    b.method("transfer", {}, transfer,
             "Runs the transfer (making it ready first while INITIAL); a failing handler gives an error "
             "result, never an exception.");
    // get_ready, _get_handler and _create_socketline are called through attributes of self, so the
    // names registered here must match the strings used in transfer, get_ready and with_client.
    b.method("_get_handler", {}, get_handler,
             "A new handler of the definition's kind, with a worker client for the kinds that use one.");
    b.method("_create_socketline", {"node"}, create_socketline,
             "The client of a worker process on the node (pooled when one is at hand); ConnectionError "
             "when none can be had.");
    b.build();
}

}  // namespace moverdesk
