// UserNodeConf: the settings store of user_node.conf (section "user_settings").
//
// The default copy ships in the package's data folder; the user's copy lives
// in ~/.tarvena and is made from the default copy when missing. Reading,
// falling back to defaults and saving under the store's lock come from ConfBase.
#include "seatsettings.hpp"

namespace seatsettings {
namespace {

constexpr const char* kSection = "user_settings";
constexpr const char* kShutDownKey = "auto_shut_down_minutes";

py::object os_path() { return tc::module("os").attr("path"); }

py::object int_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)); }

// A property whose setter declares the type of the value it takes.
py::object default_config_dir(py::handle) {
    py::object here = os_path().attr("dirname")(tc::lookup("tarvenacore.seatsettings", "__file__"));
    return os_path().attr("join")(here, py::str("data"));
}

py::object conf_file_name(py::handle) { return py::str("user_node.conf"); }

py::object conf_text(py::handle self) {
    py::object path = self.attr("get_config_file_path")();
    if (!tc::path_exists(path)) return py::none();
    return tc::read_regular_text_file(path, "utf-8");
}

py::object auto_shut_down_minutes(py::handle self) {
    py::object v = self.attr("_get")(py::str(kSection), py::str(kShutDownKey), int_type());
    return int_type()(v);
}

void set_auto_shut_down_minutes(py::handle self, py::handle value) {
    py::object section = self.attr("config")[py::str(kSection)];
    section[py::str(kShutDownKey)] = py::str(value);
    self.attr("_save")();
}

}  // namespace

void register_user_node_conf(py::module_& m) {
    py::object conf_base = m.attr("ConfBase");
    tc::ClassBuilder c(m, "UserNodeConf", py::make_tuple(conf_base), py::type::of(conf_base));
    c.doc("The user's node preferences, kept in user_node.conf in the settings folder.");
    c.method("get_default_config_dir", {}, default_config_dir,
             "The folder that holds the default copy of user_node.conf, shipped with the package.");
    c.method("get_conf_file_name", {}, conf_file_name, "The name of the settings file.");
    c.method("get_conf_text", {}, conf_text,
             "The whole current text of the user's copy, read from disk; None when it does not exist.");
    c.property("user_settings__auto_shut_down_minutes", auto_shut_down_minutes, set_auto_shut_down_minutes,
               "Minutes after which the user's idle nodes shut down; assigning saves the file.", tc::Int);

    py::object cls = c.build();
    m.attr("seatsettings_glbl") = cls();
}

}  // namespace seatsettings
