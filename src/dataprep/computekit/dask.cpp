// DaskHelper and RapidsDaskHelper: a new Dask client on every call, on a local
// cluster of worker processes (DaskHelper) or on a local GPU cluster
// (RapidsDaskHelper); each class keeps only its newest client.
#include "computekit.hpp"

#include <algorithm>

namespace computekit {
namespace {

// Stores `client` as the class's newest client and closes the one it replaces,
// with its local cluster, so no replaced cluster keeps running. The new client
// stays stored when closing the old one fails; that failure is logged.
py::object keep_newest(const char* class_name, py::object client) {
    py::object cls = own(class_name);
    py::object old = tc::attr(cls, "_singleton_client");
    cls.attr("_singleton_client") = client;
    if (!old.is_none() && !old.is(client)) {
        try {
            py::object cluster = py::getattr(old, "cluster", py::none());
            old.attr("close")();
            if (!cluster.is_none()) cluster.attr("close")();
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            tc::HandledScope scope(e);
            tc::log(tc::attr(cls, "logger"), "warning", "Could not close the replaced Dask client", true);
        }
    }
    return tc::attr(cls, "_singleton_client");
}

// Worker processes for this machine: its logical processors times the
// utilisation multiplier, truncated; at least one.
py::int_ dask_worker_count() {
    py::object cpus = tc::lookup("os", "cpu_count")();
    if (cpus.is_none()) return py::int_(1);
    const double share = coredef("DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER").cast<double>();
    const auto count = static_cast<long long>(static_cast<double>(cpus.cast<long long>()) * share);
    return py::int_(std::max<long long>(1, count));
}

py::object dask_session(py::handle, py::handle, py::handle, py::handle) {
    py::object client_cls = tc::lookup("dask.distributed", "Client");
    py::object client = client_cls(py::arg("n_workers") = dask_worker_count());
    return keep_newest("DaskHelper", std::move(client));
}

py::object rapids_dask_session(py::handle, py::handle, py::handle, py::handle) {
    py::object cluster_cls = tc::lookup("dask_cuda", "LocalCUDACluster");
    py::object client_cls = tc::lookup("dask.distributed", "Client");
    py::object cluster = cluster_cls();
    py::object client;
    try {
        client = client_cls(cluster);
    } catch (py::error_already_set&) {
        // The cluster made here serves no client: stop it before passing the error on.
        try {
            cluster.attr("close")();
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
        }
        throw;
    }
    return keep_newest("RapidsDaskHelper", std::move(client));
}

void no_job_description(py::handle) {}

void build_helper(py::module_& m, const char* name, const char* doc, tc::Impl session, const char* session_doc) {
    tc::ClassBuilder b(m, name);
    b.doc(doc);
    b.staticmethod("get_or_create_session",
                   {tc::opt("conn_conf"), tc::opt("extra_conf_dict", tc::Dict), tc::opt("user_conf_dict", tc::Dict),
                    {"executing_in_user_session", py::bool_(true)}},
                   std::move(session), session_doc);
    b.staticmethod("update_dist_engine_job_description", {{"desc", tc::Str}}, no_job_description,
                   "Dask shows no job descriptions: nothing is done.");
    b.attr("logger", m.attr("get_logger")(tc::attr(m.attr("Log"), "CORE")));
    b.attr("_singleton_client", py::none());
    b.build();
}

}  // namespace

void register_dask(py::module_& m) {
    build_helper(m, "DaskHelper", "Dask clients on a local cluster of this machine's processors.", dask_session,
                 "A new Dask client on a local cluster of worker processes (0.8 of the machine's logical "
                 "processors, at least one); it replaces (and closes) the client made before. The "
                 "arguments are not used.");
    build_helper(m, "RapidsDaskHelper", "Dask clients on a local GPU cluster.", rapids_dask_session,
                 "A new Dask client on a new local GPU cluster; it replaces (and closes) the client made "
                 "before. The arguments are not used.");
}

}  // namespace computekit
