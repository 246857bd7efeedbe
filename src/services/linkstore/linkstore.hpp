// Connection providers: the kinds of defined connection, the provider base,
// the store of locally saved data connections, the provider of AWS and
// local-container regions, the provider of cluster regions and the factory.
#pragma once

#include "common.hpp"

namespace linkstore {

// Python name of this module.
constexpr const char* kModule = "tarvenacore.linkstore";

// A name of this module, read at the moment of the call (also while it
// loads), so tests may replace the collaborators bound at load.
py::object own(const char* name);

// OPResult(success=True).
py::object success_result();
// OPResult(error=True, msg=msg[, exc_info=True]).
py::object error_result(py::handle msg, bool exc_info = false);

// `a == b` of the host.
bool equal(py::handle a, py::handle b);

// Classes of the module, in load order.
void register_store(py::module_& m);           // DefinedConnectionLocalReaderWriter (store.cpp)
void register_kinds(py::module_& m);           // DefinedConnectionType, DefinedConnectionProvider (provider.cpp)
void register_k8s_provider(py::module_& m);    // K8sDefinedConnectionProvider (k8sprovider.cpp)
void register_local_provider(py::module_& m);  // LocalSavedDefinedConnectionProvider (localprovider.cpp)
void register_factory(py::module_& m);         // DefinedConnectionProviderFactory (factory.cpp)

// The parameters of the five provider operations, shared by the base and
// both provider kinds (provider.cpp).
std::vector<tc::Param> get_conn_list_params();
std::vector<tc::Param> create_params();
std::vector<tc::Param> update_params();
std::vector<tc::Param> uuid_params();

}  // namespace linkstore
