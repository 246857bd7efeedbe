// Removing a node's folder once the node is gone. Failures after the folder
// lookup are logged, never raised: the node is gone whether or not its files are.
#include "hostcargo.hpp"

namespace hostcargo {

void delete_instance_dir(py::handle self, py::handle uuid) {
    // outside the guard: an invalid uuid reaches the caller and nothing is removed
    py::object dir = tc::attr(self, "get_instance_dir")(uuid);
    py::object logger = tc::attr(self, "logger");
    try {
        if (is_windows()) {
            tc::attr(self, "_update_pem_perm_for_windows_remove")(
                tc::attr(self, "_get_key_pair_pem_instance_full_path")(uuid));
        }
        tc::lookup("shutil", "rmtree")(dir, py::arg("ignore_errors") = true);
        tc::log(logger, "debug", py::str("Deleted instance directory. instance uuid: {}").format(uuid));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger, "error", py::str("Couldn't delete instance directory. instance uuid: {}").format(uuid), true);
    }
}

}  // namespace hostcargo
