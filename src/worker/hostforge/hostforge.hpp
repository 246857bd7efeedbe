// The node manager core: one node manager per region (a Kubernetes cluster
// reached through its console, or the one local container), each keeping the
// region's known nodes as private copies behind a lock, and the cloud manager
// that builds, caches and forwards to them and keeps the pool of idle
// websocket clients of all nodes.
#pragma once

#include "common.hpp"

namespace hostforge {

constexpr const char* kModule = "tarvenacore.hostforge";

// ---- module topics, in load order ------------------------------------------------
void register_imports(py::module_& m);       // names bound at load
void register_node_manager(py::module_& m);  // NodeManager, CloudKeyPairManager
void register_aws_lock(py::module_& m);      // aws_node_manager_client_lock
void register_aws(py::module_& m);           // AWSNodeManager
void register_local(py::module_& m);         // LocalContainerNodeManager
void register_k8s(py::module_& m);           // K8sNodeManager
void register_cloud_manager(py::module_& m); // CloudManager, cloud_manager_glbl

// ---- shared helpers (nodemanager.cpp) ---------------------------------------------
// A name bound on this module at load, looked up at the moment of use (so
// tests may replace it).
py::object name(const char* n);
// CoreDef.LOCK_DEFAULT_TIMEOUT_SEC, read at every lock take.
double lock_timeout();
// copy.deepcopy(v)
py::object deep_copy(py::handle v);
// OPResult(success=True)
py::object success_result();
// OPResult(error=True, msg=msg, exc_info=True) for the error being handled.
py::object error_result(py::error_already_set& e, const char* msg);
// OPResult(error=True, msg=msg, error_code=OPResultErrorCode.<code>)
py::object coded_error_result(const char* msg, const char* code);
// The answer of a node manager without a trial mode of its provider to a
// launch asked as a dry run: nothing is launched.
py::object dry_run_answer();

}  // namespace hostforge
