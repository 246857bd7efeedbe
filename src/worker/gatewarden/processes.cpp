// Worker processes: creating one through the worker's system process (0),
// the pool of processes started in advance, ending one or several processes,
// writing a node record back, the service restart and node replication.
#include "gatewarden.hpp"

namespace gatewarden {
namespace {

// Fixes the order that callers rely on when they index the result: 0 is the client, 1 the process
// id, 2 the OPResult.
py::tuple triple(py::handle client, py::handle process_id, py::handle result) {
    return py::make_tuple(client, process_id, result);
}

// Removes the first occurrence of `id` from the node's process list; the
// check and the removal are one step (list.remove under the GIL).
bool drop_process_id(py::handle node, py::handle id) {
    py::object ids = node.attr("process_id_list");
    if (ids.is_none()) return false;
    try {
        ids.attr("remove")(id);
        return true;
    } catch (py::error_already_set& e) {
        // list.remove raises ValueError when the id is absent, which is an ordinary outcome here;
        // any other error is passed on.
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// Pooled clients of processes that have ended must never be handed out:
// after a confirmed kill they leave the pool.
void drop_pooled(py::handle self, py::handle node, py::handle ids) {
    py::object cm = cloud_manager(self);
    // A cloud manager without a pool or without its lock has nothing to drop.
    if (!py::hasattr(cm, "socketline_pool") || !py::hasattr(cm, "socketline_pool_lock")) return;
    // Held until the function returns, so no other user of this lock can take a client between the
    // scan and the replacement of the list.
    tc::TimedLock lk(cm.attr("socketline_pool_lock"), "", coredef("LOCK_DEFAULT_TIMEOUT_SEC").cast<double>());
    py::list pool = cm.attr("socketline_pool");
    py::object uuid = node.attr("uuid");
    py::list keep;
    bool changed = false;
    for (py::handle c : pool) {
        // Both parts must match, because a process id alone does not identify a worker: ending
        // process 3 on node A must leave the pooled client for process 3 on node B.
        if (py::object(c.attr("node").attr("uuid")).equal(uuid) && ids.contains(c.attr("process_id"))) {
            changed = true;
            continue;
        }
        keep.append(c);
    }
    // Replaces the contents in place, so other holders of the same list see the change. The upper
    // bound is clipped to the list's length, which makes the slice cover everything.
    if (changed && PyList_SetSlice(pool.ptr(), 0, PY_SSIZE_T_MAX, keep.ptr()) != 0) throw py::error_already_set();
}

// Talks to process 0 over a short-lived client, then opens a second client to the new process and
// returns that one. A refusal by the worker comes back as a result, while a failure on the way is
// raised as SystemError.
py::object create_process_impl(py::handle self, py::handle node) {
    try {
        py::object system = self.attr("api_get_socketline")(py::arg("node") = node, py::arg("process_id") = 0);
        py::object reply;
        try {
            reply = system.attr("api_get_response")(name("CreateProcessRequest")());
        } catch (abi::__forced_unwind&) {
            // A forced unwind, as when a thread is cancelled, has to be passed on, and the
            // catch-all below would otherwise run Python calls during it. The same pair of
            // handlers guards the other requests in this file.
            throw;
        } catch (...) {
            close_quietly(system);
            throw;
        }
        close_quietly(system);
        // A missing op_result and one of None are treated alike: both raise the ValueError below,
        // which leaves this method as a SystemError.
        py::object result = py::getattr(reply, "op_result", py::none());
        if (result.is_none()) tc::raise(PyExc_ValueError, "The reply carries no result");
        if (!tc::truthy(result.attr("success"))) return triple(py::none(), py::none(), result);
        py::object process_id = reply.attr("process_id");
        if (process_id.is_none()) tc::raise(PyExc_ValueError, "The reply carries no process_id");
        py::object os_pid = py::getattr(reply, "os_pid", py::none());
        // -1 stands for an unknown os_pid, whether the reply lacks the field or carries None.
        if (os_pid.is_none()) os_pid = py::int_(-1);
        py::object client = self.attr("api_get_socketline")(py::arg("node") = node,
                                                           py::arg("process_id") = process_id,
                                                           py::arg("os_pid") = os_pid);
        // Appended only once the client exists, so a failure to open it leaves the node's process
        // list unchanged.
        node.attr("process_id_list").attr("append")(process_id);
        return triple(client, process_id, success_result());
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        // Callers see one exception type for all ordinary failures, with the original error
        // attached as its cause.
        tc::raise_from(PyExc_SystemError, "Could not create Node worker", e);
    }
}

// Tries the pool first and creates a process directly only when pooling is off or the pool has no
// client for this node.
py::object create_process(py::handle self, py::handle node, py::handle pool) {
    bool pooled = tc::truthy(pool);
    py::object client = py::none(), process_id = py::none(), result;
    bool from_pool = false;
    if (pooled) {
        // The pool is asked by node uuid; None means it has nothing for this node.
        py::object taken = cloud_manager(self).attr("get_from_socketline_pool")(node.attr("uuid"));
        if (!taken.is_none()) {
            client = taken;
            process_id = taken.attr("process_id");
            result = success_result();
            from_pool = true;
        }
    }
    if (!from_pool) {
        py::tuple made = self.attr("_create_process")(node);
        client = made[0];
        process_id = made[1];
        result = made[2];
    }
    // Runs after a fresh creation as well as after a hit, so an empty pool gets a process for the
    // next caller. It only starts a thread and does not delay this one.
    if (pooled) self.attr("_add_to_process_pool")(node);
    tc::log(core_logger(self), "debug",
            "Client is returning process: " + text(process_id) + " " +
                (from_pool ? "(from client pool)" : "(fresh)"));
    return triple(client, process_id, result);
}

void add_to_process_pool(py::handle self, py::handle node) {
    start_thread(self.attr("_add_to_process_pool_async"), py::make_tuple(node));
}

// Body of the background thread. No caller is there to receive a result, so a refusal and an
// ordinary exception are both only logged.
void add_to_process_pool_async(py::handle self, py::handle node) {
    try {
        py::tuple made = self.attr("_create_process")(node);
        py::object result = made[2];
        if (tc::truthy(result.attr("success"))) {
            // On success element 0 is an open client; the pool takes it over, so it is not closed
            // here.
            cloud_manager(self).attr("add_to_socketline_pool")(made[0]);
        } else {
            tc::log(core_logger(self), "error",
                    "Could not create process for process pool. " + text(result.attr("msg")) + "\n" +
                        text(result.attr("details")));
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(core_logger(self), "error", "Could not create process", true);
    }
}

py::object kill_process(py::handle self, py::handle node, py::handle process_id, py::handle kill_async,
                        py::handle process_uuid) {
    if (tc::truthy(kill_async)) {
        start_thread(self.attr("_kill_process_sync"), py::make_tuple(node, process_id, process_uuid));
        // This success says only that the thread was started. The outcome of the kill is not
        // reported back, so callers who need it must pass kill_async as false.
        return success_result();
    }
    return self.attr("_kill_process_sync")(node, process_id, process_uuid);
}

// Sends the request over the channel of the process being ended, unlike kill_processes, which goes
// through process 0. Local bookkeeping changes only after the worker reports success.
py::object kill_process_sync(py::handle self, py::handle node, py::handle process_id, py::handle process_uuid) {
    py::object client = self.attr("api_get_socketline")(py::arg("node") = node, py::arg("process_id") = process_id);
    py::object request = name("KillProcessRequest")(py::arg("process_id") = process_id,
                                                    py::arg("process_uuid") = process_uuid);
    py::object result;
    try {
        result = client.attr("api_get_op_result")(request);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        close_quietly(client);
        throw;
    }
    close_quietly(client);
    if (tc::truthy(result.attr("success"))) {
        // The pooled client goes first, so it can no longer be handed out while the node record is
        // updated and written back.
        drop_pooled(self, node, py::make_tuple(process_id));
        // The node is written back only if the id was actually listed; ending an unlisted process
        // causes no write.
        if (drop_process_id(node, process_id)) self.attr("set_node")(node);
    }
    return result;
}

py::object kill_processes(py::handle self, py::handle node, py::handle process_id_list, py::handle kill_async) {
    if (tc::truthy(kill_async)) {
        start_thread(self.attr("_kill_processes_sync"), py::make_tuple(node, process_id_list));
        return success_result();
    }
    return self.attr("_kill_processes_sync")(node, process_id_list);
}

// One request covers the whole list and yields one result, so the ids are dropped either together
// or not at all.
py::object kill_processes_sync(py::handle self, py::handle node, py::handle process_id_list) {
    py::object client = self.attr("api_get_socketline")(py::arg("node") = node, py::arg("process_id") = 0);
    py::object request = name("KillProcessesRequest")(py::arg("process_id_list") = process_id_list);
    py::object result;
    try {
        result = client.attr("api_get_op_result")(request);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        close_quietly(client);
        throw;
    }
    close_quietly(client);
    if (tc::truthy(result.attr("success"))) {
        drop_pooled(self, node, process_id_list);
        // Ids that are not listed are skipped without error: with [4, 7, 8] listed and [7, 9]
        // ended, [4, 8] remains.
        for (py::handle id : process_id_list) drop_process_id(node, id);
        // Written once after the loop, not per id, and even when none of the ids was listed.
        self.attr("set_node")(node);
    }
    return result;
}

void set_node(py::handle self, py::handle node) { cloud_manager(self).attr("set_node")(node); }

// A process taken only for one request is ended in the background afterwards.
void end_temporary(py::handle self, py::handle node, py::handle process_id) {
    if (process_id.is_none()) return;
    // kill_async is left at its default of true, so this returns at once and the caller does not
    // learn whether the kill succeeded.
    self.attr("kill_process")(py::arg("node") = node, py::arg("process_id") = process_id);
}

// Calls create_process with pool at its default of true, so the process may come from the pool,
// which is then refilled.
py::object restart_node_svc(py::handle self, py::handle node, py::handle reason) {
    py::tuple made = self.attr("create_process")(node);
    py::object client = made[0], process_id = made[1], obtained = made[2];
    // Without a client there is nothing to close or end, and the creation result explains why.
    if (client.is_none()) return obtained;
    py::object request = name("RestartNodeSvcRequest")(py::arg("restart_reason_to_log") = reason);
    py::object result;
    try {
        result = client.attr("api_get_op_result")(py::arg("request") = request);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        close_quietly(client);
        // The client is closed before its process is ended, on this path as on the normal one, so
        // a failed request does not leave the temporary process behind.
        end_temporary(self, client.attr("node"), process_id);
        throw;
    }
    close_quietly(client);
    end_temporary(self, client.attr("node"), process_id);
    return result;
}

py::object replicate_node(py::handle self, py::handle source, py::handle target) {
    // Read before any process is created, so an abort for a missing key leaves nothing to end on
    // the target.
    py::object pem = name("InstanceFilesManager")().attr("get_key_pair_pem_content")(source.attr("uuid"));
    if (pem.is_none()) return error_result(py::str("Unable to find source Worker pem data. Replication aborted."));
    py::object request = name("ReplicateNodeRequest")(py::arg("source_node_name") = source.attr("name"),
                                                      py::arg("source_node_dns") = source.attr("dns_address"),
                                                      py::arg("source_node_pem_data") = pem);
    py::tuple made = self.attr("create_process")(target);
    py::object client = made[0], process_id = made[1];
    // If no process could be had, the request goes to process 0 instead. process_id itself stays
    // None, so end_temporary does nothing and process 0 is never ended by mistake.
    py::object send_to = process_id.is_none() ? py::object(py::int_(0)) : process_id;
    py::object result;
    try {
        // The request is addressed by node and process id through get_op_result, not sent over the
        // client just obtained.
        result = self.attr("get_op_result")(py::arg("request") = request, py::arg("node") = target,
                                            py::arg("process_id") = send_to);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        end_temporary(self, client.is_none() ? py::reinterpret_borrow<py::object>(target) : py::object(client.attr("node")), process_id);
        throw;
    }
    end_temporary(self, client.is_none() ? py::reinterpret_borrow<py::object>(target) : py::object(client.attr("node")), process_id);
    return result;
}

}  // namespace

// The underscore methods are registered too, because the background variants fetch them from self
// to use as thread targets.
void add_process_ops(tc::ClassBuilder& b) {
    b.method("_add_to_process_pool", {"node"}, add_to_process_pool,
             "Starts one background thread that adds a new process of the node to the pool.");
    b.method("_add_to_process_pool_async", {"node"}, add_to_process_pool_async,
             "Creates one process on the node and parks its client in the pool; never raises.");
    b.method("_create_process", {"node"}, create_process_impl,
             "Starts a new process through the node's process 0: (client or None, id or None, OPResult).");
    b.method("create_process", {"node", {"pool", py::bool_(true)}}, create_process,
             "A process of the caller's own on the node, from the pool when allowed (then refilled): "
             "(client or None, id or None, OPResult).");
    b.method("kill_process",
             {"node", {"process_id", tc::Int}, {"kill_async", py::bool_(true)}, tc::opt("process_uuid", tc::Str)},
             kill_process, "Ends one process, on a background thread when kill_async.");
    b.method("set_node", {"node"}, set_node, "Writes the node record back to its node manager.");
    b.method("_kill_process_sync", {"node", {"process_id", tc::Int}, tc::opt("process_uuid", tc::Str)},
             kill_process_sync,
             "Ends one process over its own channel; after a confirmed kill the id leaves the node's "
             "process list (and the node is written back) and its pooled client leaves the pool.");
    b.method("kill_processes", {"node", {"process_id_list", tc::List}, {"kill_async", py::bool_(true)}},
             kill_processes, "Ends several processes of the node with one request to process 0.");
    b.method("_kill_processes_sync", {"node", {"process_id_list", tc::List}}, kill_processes_sync,
             "The waiting form of kill_processes.");
    b.method("restart_node_svc", {"node", tc::opt("restart_reason_to_log", tc::Str)}, restart_node_svc,
             "Asks the worker to restart its service through a process of its own (ended afterwards).");
    b.method("replicate_node", {"source_node", "target_node"}, replicate_node,
             "Asks the target worker to replicate the source worker.");
}

}  // namespace gatewarden
