// CloudInstanceConfig: the launch configuration of one worker node.
//
// Each configuration draws its own random (version 4) identifier when it is
// made; the other fields are the caller's and stay writable afterwards.
#include "skyatlas.hpp"

namespace skyatlas {

void register_instance_config(py::module_& m) {
    tc::ClassBuilder c(m, "CloudInstanceConfig");
    c.init({tc::opt("disk_size"), tc::opt("launch_instance_settings"), tc::opt("key_pair_name"),
            tc::opt("instance_template"), tc::opt("name"), tc::opt("instance_profile_name")},
           [](tc::Args& a) -> py::object {
        tc::check_exact(a[1], &PyLong_Type, "disk_size", true);
        tc::check_dict(a[2], "launch_instance_settings", true);
        tc::check_str(a[3], "key_pair_name", true);
        tc::check_str(a[5], "name", true);
        tc::check_str(a[6], "instance_profile_name", true);
        py::handle self = a[0];
        self.attr("uuid") = tc::to_text(own("uuid4")());
        self.attr("disk_size") = a[1];
        self.attr("launch_instance_settings") = a[2];
        self.attr("key_pair_name") = a[3];
        self.attr("instance_template") = a[4];
        self.attr("name") = a[5];
        self.attr("instance_profile_name") = a[6];
        return py::none();
    }, "A launch configuration with a new random uuid; every setting is optional.");

    c.method("get_safe_instance_profile_name", {}, [](tc::Args& a) -> py::object {
        py::object name = tc::attr(a[0], "instance_profile_name");
        return name.is_none() ? py::str("") : name;
    }, "instance_profile_name, or the empty text when it is None.");
    c.build();
}

}  // namespace skyatlas
