// The node's session certificates and the copy of its ssh key pair file. Both
// certificate files are owner-only from the moment they exist (the app user
// file carries the client's private key); the key pair copy is
// owner-read-only from the moment it exists.
#include "hostcargo.hpp"

#include <sys/stat.h>

namespace hostcargo {

namespace {

// Windows builds from this one on need no icacls treatment of the key pair copy.
constexpr long kWindowsBuildWithoutIcacls = 20000;

// Replaces the file at `path` by a new owner-only file holding `data`, of
// `mode` (0600, or 0400 for a key only ever read). Moving a new file into
// place also replaces a read-only copy of an earlier save.
void write_owner_only(py::handle path, const std::string& data, mode_t mode = S_IRUSR | S_IWUSR) {
    std::string target = tc::fs_encode(path);
    int err;
    tc::without_gil([&] {
        err = tc::atomic_write(target, data, /*no_clobber=*/false, mode);
    });
    if (err != 0) tc::raise_errno(err, path);
}

// Build number of the running Windows system.
long windows_build() { return tc::lookup("sys", "getwindowsversion")().attr("build").cast<long>(); }

}  // namespace

void save_certificates(py::handle self, py::handle uuid, py::handle srv_root_ca_pem, py::handle app_user_pem,
                       py::handle key_pair_full_path) {
    py::tuple paths = tc::attr(self, "get_certificate_full_paths")(uuid);
    write_owner_only(paths[0], text_bytes(srv_root_ca_pem));
    write_owner_only(paths[1], text_bytes(app_user_pem));

    py::object copy_path = tc::attr(self, "_get_key_pair_pem_instance_full_path")(uuid);
    // a missing or unreadable key pair file fails here: no copy is made
    py::bytes key_pair = tc::read_regular_bytes(key_pair_full_path);
    write_owner_only(copy_path, key_pair.cast<std::string>(), S_IRUSR);

    if (is_windows() && windows_build() < kWindowsBuildWithoutIcacls) {
        tc::attr(self, "_update_pem_perm_for_windows")(copy_path);
    }
}

py::object get_key_pair_pem_content(py::handle self, py::handle uuid) {
    py::object path = tc::attr(self, "_get_key_pair_pem_instance_full_path")(uuid);
    if (!tc::path_exists(path)) return py::none();
    return tc::read_regular_text_file(path);
}

}  // namespace hostcargo
