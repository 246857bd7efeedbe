// The node folder and the paths of the files in it. Every path is derived
// anew from the settings folder and the uuid; asking one creates the node
// folder when it is missing, never the file.
#include "hostcargo.hpp"

namespace hostcargo {

py::object get_instance_dir(py::handle self, py::handle uuid) {
    check_uuid(uuid);  // before anything on disk is touched
    py::object instances = tc::attr(self, "basesettings").attr("get_instances_dir")();
    py::object path = tc::lookup("os.path", "join")(instances, uuid);
    if (!tc::path_exists(path)) {
        // another manager may create it at the same moment: that is success too
        tc::lookup("os", "makedirs")(path, py::arg("exist_ok") = true);
    }
    return path;
}

namespace {
py::object file_in_instance_dir(py::handle self, py::handle uuid, const char* name) {
    return join(tc::attr(self, "get_instance_dir")(uuid), name);
}
}  // namespace

py::object srv_root_ca_path(py::handle self, py::handle uuid) {
    return file_in_instance_dir(self, uuid, "srv_rootCA.pem");
}

py::object app_user_path(py::handle self, py::handle uuid) { return file_in_instance_dir(self, uuid, "app_user.pem"); }

py::object key_pair_path(py::handle self, py::handle uuid) { return file_in_instance_dir(self, uuid, "srv_aws.pem"); }

py::object certificate_paths(py::handle self, py::handle uuid) {
    py::object ca = tc::attr(self, "_get_srv_root_ca_pem_full_path")(uuid);
    py::object app = tc::attr(self, "_get_app_user_pem_full_path")(uuid);
    py::object key = tc::attr(self, "_get_key_pair_pem_instance_full_path")(uuid);
    return py::make_tuple(ca, app, key);
}

py::object ssh_address_path_windows(py::handle self, py::handle uuid) {
    return file_in_instance_dir(self, uuid, "ssh_address.cmd");
}

py::object ssh_address_path_non_windows(py::handle self, py::handle uuid) {
    return file_in_instance_dir(self, uuid, "ssh_address.sh");
}

}  // namespace hostcargo
