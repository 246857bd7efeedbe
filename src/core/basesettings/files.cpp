// ConfBase's settings folder and files: the constructor that reads the
// default and the user settings file, and the folder and path operations.
#include "basesettings.hpp"

namespace basesettings {
namespace {

py::object os_mod() { return tc::module("os"); }
py::object os_path() { return os_mod().attr("path"); }
py::object join(py::handle a, py::handle b) { return os_path().attr("join")(a, b); }

// The home folder of the user. Without HOME and without an entry in the
// password database the host leaves "~" as it is; a settings folder under a
// literal "~" in the working folder would be wrong, so that is an error.
py::object home_folder() {
    py::object home = os_path().attr("expanduser")("~");
    if (tc::truthy(home.attr("startswith")("~"))) {
        tc::raise(PyExc_RuntimeError, "Could not determine home directory.");
    }
    return home;
}

// The defaults file goes through the reader of every file by path, as the
// settings file does: a regular file only, read whole within its bound.
void read_defaults_into(py::handle parser, py::handle path) {
    parser.attr("read_string")(tc::read_regular_text_file(path, "utf-8"), py::arg("source") = path);
}

void confbase_init(py::handle self) {
    self.attr("default_config") = new_parser();
    py::object default_path = self.attr("get_default_config_file_path")();
    if (!tc::path_exists(default_path)) {
        tc::raise_object(tc::lookup("builtins", "FileNotFoundError")(
            cat({py::str("Configuration file "), default_path, py::str(" cannot be found.")})));
    }
    read_defaults_into(self.attr("default_config"), default_path);
    py::object user_path = self.attr("get_config_file_path")();

    // A user file that cannot be read as settings is kept as it is: the store
    // works from the defaults in memory and never overwrites it.
    py::object reason;
    py::object config = read_settings_file(user_path, &reason);
    if (!config) {
        config = new_parser();
        read_defaults_into(config, default_path);
        tc::log(self.attr("logger"), "warning",
                cat({py::str("Could not read "), user_path, py::str(" ("), reason,
                     py::str("); using the default settings. The file is left unchanged until it is "
                             "repaired or removed.")}));
    }
    self.attr("config") = config;
    self.attr("write_lock") = tc::new_lock();
    self.attr("raise_validation_error") = false;
    self.attr("validation_error") = py::str("");
    if (reason) self.attr(kUnreadableAttr) = user_path;
    init_pending(self);
    register_store(self);
}

py::object abstract_get_default_config_dir(py::handle) { tc::raise(PyExc_NotImplementedError, "get_default_config_dir"); }

py::object abstract_get_conf_file_name(py::handle) { tc::raise(PyExc_NotImplementedError, "get_conf_file_name"); }

py::object get_default_config_file_path(py::handle self) {
    return join(self.attr("get_default_config_dir")(), self.attr("get_conf_file_name")());
}

py::object get_config_dir(py::handle self) {
    py::object dir = join(home_folder(), self.attr("CONFIG_DIR"));
    if (!tc::path_exists(dir)) {
        py::object os = os_mod();
        tc::make_owner_folder(dir);
        for (const char* sub : {"LOG_DIR", "INSTANCES_DIR", "KEY_PAIRS_DIR"}) {
            os.attr("makedirs")(join(dir, self.attr(sub)), py::arg("exist_ok") = true);
        }
        py::object helper = tc::lookup("tarvenacore.util", "OSHelper");
        if (tc::truthy(helper.attr("is_windows")())) helper.attr("make_windows_file_hidden")(dir);
    }
    return dir;
}

py::object sub_dir(py::handle self, const char* attr) {
    py::object dir = join(self.attr("get_config_dir")(), self.attr(attr));
    if (!tc::path_exists(dir)) os_mod().attr("makedirs")(dir, py::arg("exist_ok") = true);
    return dir;
}

py::object get_instances_dir(py::handle self) { return sub_dir(self, "INSTANCES_DIR"); }

py::object get_key_pairs_dir(py::handle self) { return sub_dir(self, "KEY_PAIRS_DIR"); }

py::object get_config_file_path(py::handle self) {
    py::object path = join(self.attr("get_config_dir")(), self.attr("get_conf_file_name")());
    if (!tc::path_exists(path)) {
        std::string data(tc::read_regular_bytes(self.attr("get_default_config_file_path")()));
        std::string target = tc::fs_encode(path);
        int err;
        tc::without_gil([&] {
            err = tc::atomic_write(target, data, true);
        });
        if (err) tc::raise_errno(err, path);
    }
    return path;
}

}  // namespace

// Read on the road of every file from outside: a regular file only.
py::object parse_settings(py::handle text, py::handle source) {
    py::object document = new_parser();
    document.attr("read_string")(text, py::arg("source") = source);
    return document;
}

py::object read_settings_file(py::handle path, py::object* reason) {
    try {
        return parse_settings(tc::read_regular_text_file(path, "utf-8"), path);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        py::object err = e.value();
        py::object kind = py::type::handle_of(err).attr("__name__");
        if (e.matches(PyExc_OSError)) {
            py::object text = err.attr("strerror");
            *reason = text.is_none() ? kind : text;
        } else if (e.matches(PyExc_UnicodeDecodeError) || is_reader_error(e)) {
            py::object line = py::getattr(err, "lineno", py::none());
            py::object errors = py::getattr(err, "errors", py::none());
            if (line.is_none() && !errors.is_none() && tc::truthy(errors)) line = errors[py::int_(0)][py::int_(0)];
            *reason = line.is_none() ? py::object(py::str(kind)) : py::object(cat({kind, py::str(", line "), line}));
        } else {
            throw;
        }
        return py::object();
    }
}

void add_file_members(tc::ClassBuilder& c) {
    c.init({}, confbase_init, "Read the default settings file and the user's copy (created from it when missing).");
    c.abstract_method("get_default_config_dir", {}, abstract_get_default_config_dir,
                      "The folder that holds the default settings file.");
    c.abstract_method("get_conf_file_name", {}, abstract_get_conf_file_name, "The settings file name.");
    c.method("get_default_config_file_path", {}, get_default_config_file_path,
             "Path of the default settings file (touches no file).");
    c.method("get_config_dir", {}, get_config_dir,
             "The settings folder ~/.tarvena, created (owner-only) with its sub-folders when missing.");
    c.method("get_instances_dir", {}, get_instances_dir, "The instances sub-folder, created when missing.");
    c.method("get_key_pairs_dir", {}, get_key_pairs_dir, "The key_pairs sub-folder, created when missing.");
    c.method("get_config_file_path", {}, get_config_file_path,
             "Path of the user settings file, copied (owner-only) from the default file when missing.");
}

}  // namespace basesettings
