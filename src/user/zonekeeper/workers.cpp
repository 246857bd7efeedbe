// The worker list of a region: reload from the console, lookup by name or
// number, the local worker, removal from the cache, and termination.
#include "zonekeeper.hpp"

namespace zonekeeper {
namespace {

constexpr const char* kWorkers = "_Region__worker_list";
constexpr const char* kWorkersLoaded = "_Region__worker_list_last_loaded";
constexpr const char* kProcList = "_Worker__proc_list";
// A lookup that misses reloads the list only when it is older than this.

void reload_worker_list(py::handle self) {
    tc::log(region_logger(), "debug", "Refreshing workers...");
    py::object workers = new_list();
    auto [nodes, result] = tc::unpack2(tc::attr(console(self), "get_cloud_nodes")());
    // A refused listing keeps the cached workers: an empty list would make
    // get_or_create_worker launch a new (billed) worker while workers exist.
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::raise(PyExc_ConnectionError, py::str("Could not load Workers: ") + tc::to_text(tc::attr(result, "msgs")));
    }
    // A new handle of a worker already listed takes on the process list of
    // the handle it replaces (which callers may still hold): processes opened
    // through either are ended when the worker is terminated through either.
    py::dict earlier;
    for (py::handle worker : tc::attr(self, kWorkers)) {
        py::object node = tc::attr(worker, "_node");
        if (!node.is_none()) earlier[tc::attr(node, "instance_id")] = worker;
    }
    py::object make = own("Worker");
    for (py::handle node : nodes) {
        py::object worker = make(self);
        worker.attr("assign_node")(node);
        py::object id = tc::attr(node, "instance_id");
        if (earlier.contains(id)) worker.attr(kProcList) = tc::attr(earlier[id], kProcList);
        workers.attr("append")(worker);
    }
    self.attr(kWorkers) = workers;
    self.attr(kWorkersLoaded) = now();
}

bool name_matches(py::handle worker, const py::str& query, const py::str& numbered) {
    py::str name = tc::lower(tc::to_text(tc::attr(worker, "name")));
    return name.equal(query) || name.equal(numbered);
}

py::object get_worker(py::handle self, py::handle worker_name_or_num) {
    py::str query = tc::lower(tc::to_text(worker_name_or_num));
    py::str numbered = py::str("worker-") + tc::make_text(tc::format(worker_name_or_num));
    for (int pass = 0; pass < 2; ++pass) {
        for (py::handle worker : tc::attr(self, "worker_list")) {
            if (name_matches(worker, query, numbered)) return py::reinterpret_borrow<py::object>(worker);
        }
        py::object loaded = tc::attr(self, kWorkersLoaded);
        if (!loaded.is_none() && age_sec(loaded) <= kMissReloadSec) return py::none();
        tc::attr(self, "reload_worker_list")();
    }
    return py::none();
}

py::object workers_get_local_worker(py::handle self, const tc::Args&) {
    return own("Worker").attr("local_worker_factory")(py::arg("k8s_region") = tc::attr(self, "get_k8s_region")(),
                                                      py::arg("region") = self);
}

void remove_worker_from_cache(py::handle self, py::handle worker_name) {
    py::str target = tc::lower(worker_name);
    py::object kept = new_list();
    for (py::handle worker : tc::attr(self, kWorkers)) {
        if (!tc::lower(tc::to_text(tc::attr(worker, "name"))).equal(target)) kept.attr("append")(worker);
    }
    self.attr(kWorkers) = kept;
}

void terminate_all_workers(py::handle self) {
    bool found = false;
    py::list left;  // workers whose termination was refused (their handle is not terminating)
    for (py::handle worker : tc::attr(self, "worker_list")) {
        tc::attr(worker, "terminate")();
        found = true;
        if (!tc::truthy(tc::attr(worker, "terminating"))) left.append(tc::to_text(tc::attr(worker, "name")));
    }
    if (!found) {
        tc::log(region_logger(), "info", "No worker found.");
    } else if (py::len(left) == 0) {
        tc::log(region_logger(), "info", "Terminated all workers.");
    } else {
        tc::log(region_logger(), "error",
                py::str("Could not terminate all workers; still running: ") + py::str(", ").attr("join")(left));
    }
}

void terminate_worker(py::handle self, py::handle worker_name_or_num, py::handle all_workers) {
    if (tc::truthy(all_workers)) {
        tc::attr(self, "terminate_all_workers")();
        return;
    }
    py::object worker = tc::attr(self, "get_worker")(worker_name_or_num);
    if (worker.is_none()) {
        tc::log(region_logger(), "warning",
                py::str("Could not locate worker: ") + tc::make_text(tc::format(worker_name_or_num)));
        return;
    }
    worker.attr("terminate")();
}

}  // namespace

void add_workers(tc::ClassBuilder& c) {
    c.method("reload_worker_list", {}, reload_worker_list,
             "Reloads the region's workers from the console (ConnectionError when refused; the cache is kept).");
    c.method("get_worker", {"worker_name_or_num"}, get_worker,
             "The worker named e.g. 'Worker-123' (any letter case) or numbered 123, or None.");
    c.method("get_local_worker", {}, workers_get_local_worker, "The Worker that the calling code runs on.",
             tc::VAR_ARGS | tc::VAR_KW);
    c.method("remove_worker_from_cache", {{"worker_name", tc::Str}}, remove_worker_from_cache,
             "Drops the workers of that name (any letter case) from the cache; use terminate_worker instead.");
    c.method("terminate_worker", {"worker_name_or_num", {"all_workers", py::bool_(false)}}, terminate_worker,
             "Terminates the worker named e.g. 'Worker-123' or numbered 123 (all workers with all_workers).");
    c.method("terminate_all_workers", {}, terminate_all_workers, "Terminates every worker of the region.");
}

}  // namespace zonekeeper
