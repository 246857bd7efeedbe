// CloudInstanceConfig: the launch configuration of one worker node.
//
// Each configuration draws its own random (version 4) identifier when it is
// made; the other fields are the caller's and stay writable afterwards.
#include "skyatlas.hpp"

namespace skyatlas {
namespace {

void config_init(py::handle self, py::handle disk_size, py::handle launch_instance_settings,
                 py::handle key_pair_name, py::handle instance_template, py::handle name,
                 py::handle instance_profile_name) {
    self.attr("uuid") = tc::to_text(tc::lookup(kModule, "uuid4")());
    self.attr("disk_size") = disk_size;
    self.attr("launch_instance_settings") = launch_instance_settings;
    self.attr("key_pair_name") = key_pair_name;
    self.attr("instance_template") = instance_template;
    self.attr("name") = name;
    self.attr("instance_profile_name") = instance_profile_name;
}

py::object safe_instance_profile_name(py::handle self) {
    py::object name = tc::attr(self, "instance_profile_name");
    return name.is_none() ? py::str("") : name;
}

}  // namespace

void register_instance_config(py::module_& m) {
    tc::ClassBuilder c(m, "CloudInstanceConfig");
    c.init({tc::opt("disk_size", tc::Int), tc::opt("launch_instance_settings", tc::Dict),
            tc::opt("key_pair_name", tc::Str), tc::opt("instance_template"), tc::opt("name", tc::Str),
            tc::opt("instance_profile_name", tc::Str)},
           config_init, "A launch configuration with a new random uuid; every setting is optional.");
    c.method("get_safe_instance_profile_name", {}, safe_instance_profile_name,
             "instance_profile_name, or the empty text when it is None.");
    c.build();
}

}  // namespace skyatlas
