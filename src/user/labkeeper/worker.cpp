// Worker: the handle's record, its node-reading properties, the terminating
// rule, the local-worker factory, its listing forms and its termination.
#include "labkeeper.hpp"

namespace labkeeper {

// Exposes a Python handle on one node, with nearly all state kept as attributes of the Python
// object. A handle starts unbound, gets its node through assign_node, and from then on its
// properties read that node at each access. The CSV row and the multi-line form fetch their
// columns through those same properties. Termination joins two sources, a flag on the handle and
// the state of the node; the flag goes up before the cloud is asked and comes down again if the
// request is refused or raises.
py::object own(const char* name) { return tc::lookup(kModule, name); }

py::object api_manager() { return own("gatewarden_glbl"); }

py::object node_of(py::handle worker) { return tc::attr(worker, "_node"); }

// Reads the `terminating` property, so an unbound handle fails here with that property's
// AssertionError and not with the ConnectionError.
void refuse_terminating(py::handle worker) {
    if (tc::truthy(tc::attr(worker, "terminating"))) tc::raise(PyExc_ConnectionError, kTerminated);
}

// Each column is read as an attribute of the handle, so it passes through the Python properties.
// Values are joined without quoting: a comma inside one adds a field to the row, which
// display_form detects by counting.
py::str csv_row(py::handle self, const std::vector<const char*>& columns) {
    py::list items;
    for (const char* column : columns) items.append(tc::to_text(tc::attr(self, column)));
    return py::str(",").attr("join")(items);
}

py::str display_form(py::handle self, const char* header, const std::vector<const char*>& columns,
                     const char* warning) {
    py::list names = py::str(header).attr("split")(",");
    // The values are recovered by splitting the finished row. With six columns and a name of "a,b"
    // this gives seven pieces against six header names, pairing is no longer possible, and the
    // plain row is returned after a warning.
    py::list values = csv_row(self, columns).attr("split")(",");
    if (py::len(names) != py::len(values)) {
        tc::log(tc::attr(self, "logger"), "warning", warning);
        return csv_row(self, columns);
    }
    py::list lines;
    // Both lists have the same length here, so one index serves both. The unchecked casts hold
    // because str.split yields only str items.
    for (size_t i = 0; i < py::len(names); ++i) {
        lines.append(py::reinterpret_borrow<py::str>(names[i]) + py::str(": ") +
                     py::reinterpret_borrow<py::str>(values[i]));
    }
    return py::str("\n").attr("join")(lines);
}

namespace {

// Header and columns are paired by position, so a column must be added to both at the same place.
// A differing count makes each repr fall back to the plain row, while a mere swap passes the count
// check and mislabels values.
const char* const kWorkerHeader = "name,type,total_mem_gb,cpu,gpu,instance_id";
const std::vector<const char*> kWorkerColumns = {"name", "type", "total_mem_gb", "cpu", "gpu", "instance_id"};

void worker_init(py::handle self, py::handle region) {
    self.attr("region") = region;
    self.attr("_node") = py::none();
    // The `_Worker__` prefix is what Python's name mangling makes of a double-underscore attribute
    // in a class called Worker. Strings in C++ are not mangled, so it is spelled out here and
    // wherever the flag is read or set.
    self.attr("_Worker__proc_list") = own("TrvList")();
    self.attr("active_node_config_dict") = py::none();
    self.attr("create_model_response") = py::none();
    self.attr("async_op_issue_list") = py::list();
    self.attr("async_op_issue_history_list") = py::list();
    self.attr("_Worker__terminated") = false;
}

// Replaces `_node` alone: the terminated flag, the process list and the operation lists carry over
// to the new node.
void assign_node(py::handle self, py::handle node) { self.attr("_node") = node; }

// A property that reads one attribute of the bound node (None when unbound).
tc::Impl node_reader(const char* attribute) {
    // The lambda keeps the pointer, not a copy of the text, so `attribute` must outlive the class.
    // The string literals passed in register_worker do.
    return [attribute](py::handle self) -> py::object {
        py::object node = node_of(self);
        if (node.is_none()) return py::none();
        return tc::attr(node, attribute);
    };
}

py::object worker_type(py::handle self) {
    py::object node = node_of(self);
    if (node.is_none()) return py::none();
    return tc::attr(tc::attr(node, "instance_type_def"), "instance_type");
}

// Gives text for display; `terminating` compares the raw state with the NodeState members instead.
py::object worker_status(py::handle self) {
    py::object node = node_of(self);
    if (node.is_none()) return py::none();
    return tc::to_text(tc::attr(node, "state"));
}

// Unlike the other node properties this one raises when no node is bound, even if the flag is set.
// The flag is tested before the state because the node record may still show an earlier state
// after terminate has run; with the flag down, SHUTTING_DOWN or TERMINATED alone is enough.
py::object terminating(py::handle self) {
    py::object node = node_of(self);
    if (node.is_none()) tc::raise(PyExc_AssertionError, "No Node");
    if (tc::truthy(tc::attr(self, "_Worker__terminated"))) return py::bool_(true);
    py::object state = tc::attr(node, "state");
    py::object states = own("NodeState");
    return py::bool_(state.equal(states.attr("SHUTTING_DOWN")) || state.equal(states.attr("TERMINATED")));
}

py::object local_worker_factory(py::handle k8s_region, py::handle region) {
    // Tested before anything is built, so a call outside a worker leaves no half-made handle.
    if (!tc::truthy(tc::attr(own("basestate_glbl"), "is_worker"))) {
        tc::raise(PyExc_SystemError,
                  "Your code is not running on a Tarvena AI Worker. Please run on a Worker, or create and "
                  "connect to a remote Worker.");
    }
    // The two regions go to different places: `region` to the Worker, `k8s_region` to the node
    // bound to it.
    py::object worker = own("Worker")(region);
    worker.attr("assign_node")(own("LocalCloudNode")(py::arg("region") = k8s_region));
    return worker;
}

// --- termination ------------------------------------------------------------

py::object enter(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

// The exception details are ignored and nothing is returned, which Python reads as None, so an
// error from the block is not suppressed.
void exit_block(py::handle self, const tc::Args&) { tc::attr(self, "terminate")(); }

void set_terminated(py::handle self, bool value) { self.attr("_Worker__terminated") = value; }

// Needs a bound node with a non-empty name. A refusal by the cloud is only logged, so a caller
// learns of it from the log or from `terminating`, whereas Python errors are passed on.
void terminate(py::handle self) {
    py::object logger = tc::attr(self, "logger");
    py::object node = node_of(self);
    tc::host_assert(!node.is_none(), "No None");
    py::object name = tc::attr(self, "name");
    tc::host_assert(tc::truthy(name), "Could not locate worker name");
    py::str name_text = tc::to_text(name);
    // Makes a repeated call harmless: it logs and returns before any request is sent.
    if (tc::truthy(tc::attr(self, "terminating"))) {
        tc::log(logger, "info", py::str("Already terminated ") + name_text + py::str("."));
        return;
    }
    tc::log(logger, "info", py::str("Terminating ") + name_text + py::str("."));
    // Raised before the request so that anything reading `terminating` meanwhile,
    // refuse_terminating included, already sees the worker as ending. Each failing path below has
    // to take it back.
    set_terminated(self, true);
    try {
        // For the local container no request is sent and the region's cache and the processes are
        // left alone, but the flag stays up, so later calls report it as already terminated.
        if (tc::truthy(tc::attr(node, "is_local_container"))) {
            tc::log(logger, "info",
                    "Skipping to terminate local Tarvena AI Worker service. \nNote: current code is running on "
                    "the Worker asked to be terminated.");
            return;
        }
        py::object api = api_manager();
        py::object region = tc::attr(node, "region");
        tc::attr(tc::attr(api, "cloud_manager"), "refresh_node_list")(py::arg("region") = region);
        py::object result = tc::attr(api, "terminate_node")(
            py::arg("region") = region, py::arg("auth") = py::none(),
            py::arg("instance_id") = tc::attr(node, "instance_id"), py::arg("stop_reason") = "sdk_requested");
        // A refused termination keeps the worker: it is still running and
        // billed, so it stays in the region's list and can be ended again.
        // The warning of a node the cloud no longer knows counts as ended.
        if (tc::truthy(tc::attr(result, "error"))) {
            set_terminated(self, false);
            tc::log(logger, "error",
                    py::str("Could not terminate ") + name_text + py::str(": ") + tc::to_text(tc::attr(result, "msgs")));
            return;
        }
        // Reached only when the result carries no error. The name was read at the start, before
        // the request.
        tc::attr(tc::attr(self, "region"), "remove_worker_from_cache")(name);
        // The worker's processes ended with it: their handles are dead and
        // their heartbeats stop.
        for (py::handle process : tc::attr(self, "proc_list")) tc::attr(process, "_mark_dead")();
        tc::log(logger, "info", tc::to_text(tc::attr(node, "name")) + py::str(" is terminated."));
    } catch (py::error_already_set&) {
        // Without this reset a failed request would leave the handle refusing every later attempt
        // as already terminated.
        set_terminated(self, false);
        throw;
    }
}

py::object worker_header(py::handle) { return py::str(kWorkerHeader); }
py::object worker_str(py::handle self) { return csv_row(self, kWorkerColumns); }
py::object worker_repr(py::handle self) {
    return display_form(self, kWorkerHeader, kWorkerColumns,
                        "Header items do not match string items for Worker. Will return a simpler representation.");
}

}  // namespace

void add_termination(tc::ClassBuilder& c) {
    c.method("__enter__", {}, enter, "Entering a block over the worker gives the worker.");
    c.method("__exit__", {}, exit_block, "Leaving the block terminates the worker (the error of the block goes on).",
             tc::VAR_ARGS);
    c.method("get_csv_header", {}, worker_header, "The CSV header of the worker listing.");
    c.method("__str__", {}, worker_str, "The worker's CSV row.");
    c.method("__repr__", {}, worker_repr, "One line per column: name, ': ' and value.");
    c.method("terminate", {}, terminate, "Terminates remote Worker");
}

void register_worker(py::module_& m) {
    tc::ClassBuilder c(m, "Worker");
    c.doc("The handle on one worker node of a region: its node's identity and resources, its processes, "
          "tasks, uploads, notebook and termination.");
    c.attr("logger", tc::logger("SDK"));
    c.init({"region"}, worker_init, "A handle of `region`, bound to no node yet; contacts nothing.");
    c.method("assign_node", {"node"}, assign_node, "Binds the handle to a node record (the last call wins).");
    c.property("instance_id", node_reader("instance_id"), nullptr, "The node's instance id, or None.");
    c.property("name", node_reader("name"), nullptr, "The node's name, or None.");
    c.property("type", worker_type, nullptr, "The name of the node's worker size, or None.");
    c.property("total_mem_gb", node_reader("total_mem_gb"), nullptr, "The node's memory in GB, or None.");
    // The public names `cpu` and `gpu`, also used as listing columns, map to the node's
    // `cpu_cores` and `gpu_cores`.
    c.property("cpu", node_reader("cpu_cores"), nullptr, "The node's CPU cores, or None.");
    c.property("gpu", node_reader("gpu_cores"), nullptr, "The node's GPU cores, or None.");
    c.property("status", worker_status, nullptr, "The node's state as text ('Running', ...), or None.");
    c.property("terminating", terminating, nullptr,
               "Whether the worker was terminated or its node is shutting down or terminated.");
    c.staticmethod("local_worker_factory", {"k8s_region", "region"}, local_worker_factory,
                   "The Worker of the machine the code runs on (SystemError outside a worker).");
    // The helpers all add to this same builder, so they run before build().
    add_termination(c);
    add_load(c);
    add_upload(c);
    add_socketline(c);
    add_tasks(c);
    add_processes(c);
    add_notebook(c);
    c.build();
}

}  // namespace labkeeper
