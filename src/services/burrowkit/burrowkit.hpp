// SSH tunnels to the known services of a worker (TCPTunnel) and the manager
// that starts those services and keeps the tunnels opened to them
// (TCPTunnelManager).
#pragma once

#include "common.hpp"
#include "loopback.hpp"

namespace burrowkit {

void register_tunnel(py::module_& m);   // TCPTunnel
void register_manager(py::module_& m);  // TCPTunnelManager

// ---- shared helpers -----------------------------------------------------------
// CoreDef.<name> of basekinds, read at each use (tests shorten the waits).
py::object core_def(const char* name);
// Sleeps through time.sleep (the GIL is released meanwhile).
void sleep_sec(py::handle seconds);
// The loopback probe (tc::probe_loopback) of 127.0.0.1:port within
// PORT_PROBE_TIMEOUT_SEC.
using Probe = tc::LoopbackAnswer;
Probe loopback_probe(py::handle port, bool socket_errors);

// ---- probes (probes.cpp) ----------------------------------------------------
py::object test_tcp_connection_on_port(py::handle local_port);
py::object test_http_connection_on_port(py::handle local_port);
py::object test_remote_http_connection(py::handle http_url, py::handle headers);

// ---- the ssh command (command.cpp) --------------------------------------------
void tunnel_init(py::handle self, py::handle svc_name, py::handle instance_id, py::handle host_dns,
                 py::handle key_path, py::handle remote_port, py::handle local_port, py::handle keep_alive,
                 py::handle open_browser, py::handle compress);

// ---- the ssh process, keep-alive and disconnect (lifecycle.cpp) ---------------
void connect(py::handle self);
void connect_worker(py::handle self);
void keep_alive_async(py::handle self);
void disconnect(py::handle self);
void tunnel_del(py::handle self);
// The list of running ssh processes, its lock, the exit hook that ends them
// and the set-up of an ssh child (module members).
void register_ssh_processes(py::module_& m);
// Whether the tunnel's own ssh runs and holds the listener of its local port
// on 127.0.0.1 (probes.cpp).
bool forward_up(py::handle self);

// ---- service URLs (urls.cpp) --------------------------------------------------
py::object get_k8s_ext_service_suffix(py::handle svc_name);
py::object generate_ext_svc_url(py::handle svc_name, py::handle node, py::handle url_suffix,
                                py::handle token_auth_required);

// ---- tunnel list and local ports (ports.cpp) ----------------------------------
py::object port_already_used(py::handle port);
py::object find_port(py::handle cls, py::handle svc_name);
py::object get_default_port(py::handle svc_name);
py::object get_used_port_service_names(py::handle cls);
void add_burrowkit(py::handle self, py::handle svc_name, py::handle instance_id, py::handle host_dns,
                   py::handle key_path, py::handle remote_port, py::handle local_port, py::handle keep_alive,
                   py::handle open_browser, py::handle compress);
void remove_burrowkit(py::handle self, py::handle instance_id, py::handle svc_name);

// ---- known services (services.cpp) --------------------------------------------
py::object start_known_service(py::handle self, py::handle svc_name, py::handle node,
                               py::handle auto_start_after_failure, py::handle singleton_service_per_node);
py::object is_svc_connection_healthy(py::handle self, py::handle svc_name, py::handle node, py::handle url_suffix,
                                     py::handle need_http_connection);
py::object get_or_start_known_service(py::handle self, py::handle svc_name, py::handle node,
                                      py::handle auto_start_after_failure, py::handle singleton_service_per_node,
                                      py::handle url_suffix);
py::object kill_existing_tunnel_for_singleton_svc(py::handle self, py::handle svc_name, py::handle node);
void disconnect_all_tcp_tunnels(py::handle self, py::handle instance_id);

}  // namespace burrowkit
