// Instance files: the per-node folder of the client under the settings
// folder's "instances", with the node's session certificates, its ssh key pair
// copy and its ssh connection script (InstanceFilesManager).
#pragma once

#include "common.hpp"

#include <string>

namespace hostcargo {

void register_instance_files(py::module_& m);  // InstanceFilesManager

// ---- shared helpers ----------------------------------------------------------
// OSHelper.is_windows() of the package's util module, asked anew at each call.
bool is_windows();
// Refuses, with ValueError naming it, a uuid that does not name exactly one
// folder directly under "instances": empty, "." or "..", holding a path
// separator or a NUL byte, or (on Windows) naming a drive.
void check_uuid(py::handle uuid);
// os.path.join(a, b)
py::str join(py::handle a, const char* b);
// The encoding and line end of a file opened in text mode without naming them.
std::string text_bytes(py::handle text);

// ---- folder and paths (folders.cpp) ----------------------------------------
py::object get_instance_dir(py::handle self, py::handle uuid);
py::object srv_root_ca_path(py::handle self, py::handle uuid);
py::object app_user_path(py::handle self, py::handle uuid);
py::object key_pair_path(py::handle self, py::handle uuid);
py::object certificate_paths(py::handle self, py::handle uuid);
py::object ssh_address_path_windows(py::handle self, py::handle uuid);
py::object ssh_address_path_non_windows(py::handle self, py::handle uuid);

// ---- certificates and key pair copy (certificates.cpp) ---------------------
void save_certificates(py::handle self, py::handle uuid, py::handle srv_root_ca_pem,
                       py::handle app_user_pem, py::handle key_pair_full_path);
py::object get_key_pair_pem_content(py::handle self, py::handle uuid);

// ---- Windows permission commands (winperms.cpp) ----------------------------
void update_pem_perm_for_windows(py::handle self, py::handle path);
void update_pem_perm_for_windows_remove(py::handle self, py::handle path);

// ---- ssh connection script (sshscript.cpp) ----------------------------------
py::object save_ssh_connection_file(py::handle self, py::handle uuid, py::handle dns,
                                    py::handle strict_host_checking, py::handle is_local_container);

// ---- folder removal (removal.cpp) -------------------------------------------
void delete_instance_dir(py::handle self, py::handle uuid);

}  // namespace hostcargo
