// Log levels (environment, level files, per-module text) and the logging
// configuration applied through logging.config.dictConfig.
#include "journaldesk.hpp"

namespace journaldesk {
namespace {

// Decides the level of each logger and hands the result to Python's logging. Settings are read
// from the environment first and from files in the settings folder second, and setters write back
// to the same places. Registration fills the class attributes, creates the folders, builds the
// class and then configures logging at once. Each configuration starts from the base dictionary,
// parses the per-module text, adds an entry for each logger and passes the whole to dictConfig.
// The methods reach each other through the class found at call time, so replaced attributes take
// effect.
constexpr const char* kDefaultLevelVar = "TRV_LOG_LEVEL";
constexpr const char* kModulesLevelVar = "TRV_MODULES_LOG_LEVEL";

// Works only once LogManager is in the module, so registration code may not call it before the
// class is built.
py::object lm() { return own("LogManager"); }
py::object os_mod() { return tc::module("os"); }
py::object os_path() { return os_mod().attr("path"); }
py::object environ() { return os_mod().attr("environ"); }
py::object path_join(py::handle a, const char* b) { return os_path().attr("join")(a, b); }

bool is_empty_text(py::handle v) { return v.is_none() || !tc::truthy(v); }

// The value of a setting: the environment variable when set and not empty,
// else the trimmed content of its file, else `fallback`.
py::object stored_setting(const char* var, const char* file_attr, const char* fallback) {
    // A value from the environment is returned as it stands, without trimming. With the variable
    // unset, a file holding "DEBUG" and a line break gives "DEBUG".
    py::object value = environ().attr("get")(var);
    if (!is_empty_text(value)) return value;
    py::object file = lm().attr(file_attr);
    if (tc::path_exists(file)) {
        py::object text = tc::read_text_file(file).attr("strip")();
        // An empty level file counts as absent.
        if (tc::truthy(text)) return text;
    }
    return py::str(fallback);
}

// Stores a setting in the environment and, when asked or when the file
// exists, in its file (exactly the text, no line break).
void store_setting(const char* var, const char* file_attr, py::handle value, py::handle write_flag) {
    // Comes before the file is touched: os.environ refuses a value that is not text, and the error
    // then leaves the file unchanged.
    environ()[py::str(var)] = value;
    py::object file = lm().attr(file_attr);
    // An existing file must follow the change, or a later process without the variable would read
    // the old value.
    if (tc::truthy(write_flag) || tc::path_exists(file)) {
        py::object f = tc::module("builtins").attr("open")(file, "w");
        // Closes the file on both paths; a failed write is passed on to the caller after the
        // close.
        try {
            f.attr("write")(value);
        } catch (py::error_already_set&) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
}

// A level name that logging accepts (DEBUG, INFO, WARN, ...).
bool known_level(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    // The mapping also holds names added with logging.addLevelName, so it can accept more than
    // LOG_LEVELS. Case matters here too.
    py::object mapping = tc::module("logging").attr("getLevelNamesMapping")();
    return mapping.contains(name);
}

// The stored per-module text without the entries whose level logging does not
// know; each dropped entry is named on standard error. Entries that do not
// split into a name and a level are kept for the parser to report.
py::object usable_modules_text(py::object text) {
    if (is_empty_text(text)) return text;
    py::list kept;
    // For example, "root:INFO, requests:LOUD,abc" becomes "root:INFO,abc": LOUD is unknown and its
    // entry is dropped, while "abc" has no level part and stays. If all entries are dropped, the
    // result is the empty text.
    for (py::handle piece : text.attr("split")(",")) {
        py::list parts = piece.attr("strip")().attr("split")(":");
        if (parts.size() == 2) {
            py::object name = parts[0].attr("strip")();
            py::object level = parts[1].attr("strip")();
            if (!known_level(level)) {
                tc::print_stderr(py::make_tuple(py::str("Unknown log level '{}' for '{}' ignored").attr("format")(level, name)));
                continue;
            }
        }
        kept.append(piece);
    }
    return py::str(",").attr("join")(kept);
}

// The handler names must match the keys that base_conf puts under "handlers". Propagation is off
// because each logger has its own handlers; otherwise a record of tarvena.core.sdk would be
// written again by tarvena.core.
py::dict logger_entry(py::handle level) {
    py::dict e;
    py::list handlers;
    handlers.append("default");
    handlers.append("file");
    e["handlers"] = handlers;
    e["level"] = level;
    e["propagate"] = false;
    return e;
}

// Needs JsonFormatter in the module already, so register_formatter has to run earlier. The
// dictionary starts with no loggers; generate_log_conf_dict adds them.
py::dict base_conf(py::module_& m, py::handle default_formatter, py::handle log_dir) {
    py::dict conf;
    conf["version"] = 1;
    // dictConfig would otherwise disable loggers that were created earlier and are not named in
    // the configuration.
    conf["disable_existing_loggers"] = false;
    py::dict formatters;
    py::dict f_default;
    f_default["format"] = "%(levelname)s: %(message)s";
    formatters["default"] = f_default;
    py::dict f_detailed;
    f_detailed["format"] =
        "%(levelname)s: %(name)s | %(module)s.%(funcName)s | %(process)d.%(thread)d | %(asctime)s | %(message)s";
    formatters["detailed_formatter"] = f_detailed;
    py::dict f_json;
    // The key "()" tells dictConfig to call this object to make the formatter.
    f_json["()"] = m.attr("JsonFormatter");
    formatters["json_formatter"] = f_json;
    conf["formatters"] = formatters;
    py::dict handlers;
    py::dict h_default;
    h_default["formatter"] = default_formatter;
    h_default["class"] = "logging.StreamHandler";
    // dictConfig resolves this text to the sys.stdout in place when logging is configured.
    h_default["stream"] = "ext://sys.stdout";
    handlers["default"] = h_default;
    py::dict h_file;
    h_file["class"] = "logging.handlers.RotatingFileHandler";
    h_file["formatter"] = "detailed_formatter";
    // The handler opens this file when it is created, so the logs folder must exist by then.
    h_file["filename"] = path_join(log_dir, "tarvena.log");
    // 20 * 1024 * 1024 bytes, or 20 MiB. With three backups the logs take about 80 MiB at most.
    h_file["maxBytes"] = 20971520;
    h_file["backupCount"] = 3;
    h_file["mode"] = "a";
    handlers["file"] = h_file;
    conf["handlers"] = handlers;
    conf["loggers"] = py::dict();
    return conf;
}

// Creates the settings folder (owner-only) and its logs folder when missing.
void ensure_log_dir(py::handle config_dir, py::handle log_dir) {
    py::object os = os_mod();
    if (!tc::path_exists(config_dir)) {
        // The process umask can take bits from the mode given here, so the chmod sets it exactly.
        // A settings folder that already exists keeps its mode.
        os.attr("makedirs")(config_dir, py::arg("mode") = 0700, py::arg("exist_ok") = true);
        os.attr("chmod")(config_dir, 0700);
    }
    os.attr("makedirs")(log_dir, py::arg("exist_ok") = true);
}

}  // namespace

// Call it after set_module, register_formatter and register_channels: the configuration at the end
// looks up Log, and the base dictionary needs JsonFormatter. Paths and the console format are
// worked out once here, so later changes to the home folder or TRV_INTERACTIVE have no effect on
// them.
void register_log_manager(py::module_& m) {
    tc::ClassBuilder c(m, "LogManager");
    c.doc("Log levels and the logging configuration of the process (static operations only).");

    py::list levels;
    for (const char* n : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}) levels.append(n);
    c.attr("LOG_LEVELS", levels);
    py::list sys_modules;
    // These loggers get WARNING unless the per-module text says otherwise, which keeps library
    // output low even when the default level is DEBUG.
    for (const char* n : {"root", "requests", "urllib3", "urllib3.connectionpool", "botocore", "pyspark", "py4j"}) {
        sys_modules.append(n);
    }
    c.attr("_sys_modules", sys_modules);
    py::object home = os_path().attr("expanduser")("~");
    py::object config_dir = path_join(home, ".tarvena");
    c.attr("_config_dir", config_dir);
    c.attr("_default_log_level_file", path_join(config_dir, "log_level.conf"));
    c.attr("_modules_log_level_file", path_join(config_dir, "modules_log_level.conf"));
    py::object log_dir = path_join(config_dir, "logs");
    c.attr("_log_dir", log_dir);
    ensure_log_dir(config_dir, log_dir);
    py::object interactive_env = environ().attr("get")("TRV_INTERACTIVE", "true");
    // Only "false", in upper or lower case, turns this off; "0" or an empty value leaves it on.
    // When it is off the console prints JSON, while the log file keeps the detailed format.
    bool interactive = !tc::text_equal(tc::lower(interactive_env), py::str("false"));
    c.attr("_interactive", py::bool_(interactive));
    py::str default_formatter(interactive ? "default" : "json_formatter");
    c.attr("_default_formatter", default_formatter);
    c.attr("_log_conf_base_dict", base_conf(m, default_formatter, log_dir));

    c.staticmethod("get_default_log_level", {}, [](tc::Args&) -> py::object {
        return stored_setting(kDefaultLevelVar, "_default_log_level_file", "INFO");
    }, "The default level: TRV_LOG_LEVEL, else log_level.conf, else 'INFO'.");

    c.staticmethod("set_default_log_level", {"log_level", tc::Param("write_to_file", py::bool_(false))},
                   [](tc::Args& a) -> py::object {
        store_setting(kDefaultLevelVar, "_default_log_level_file", a[0], a[1]);
        return py::none();
    }, "Set TRV_LOG_LEVEL; rewrite log_level.conf when it exists or `write_to_file` is true.");

    c.staticmethod("get_modules_log_level", {}, [](tc::Args&) -> py::object {
        return stored_setting(kModulesLevelVar, "_modules_log_level_file", "");
    }, "The per-module text: TRV_MODULES_LOG_LEVEL, else modules_log_level.conf, else ''.");

    c.staticmethod("set_modules_log_level", {"modules_log_level", tc::Param("write_to_file", py::bool_(false))},
                   [](tc::Args& a) -> py::object {
        store_setting(kModulesLevelVar, "_modules_log_level_file", a[0], a[1]);
        return py::none();
    }, "Set TRV_MODULES_LOG_LEVEL; rewrite modules_log_level.conf when it exists or `write_to_file` is true.");

    c.staticmethod("parse_modules_custom_log_levels", {"modules_custom_log_levels_str", "current_sys_modules"},
                   [](tc::Args& a) -> py::object {
        tc::check_str(a[0], "modules_custom_log_levels_str", true);
        py::dict levels;
        py::list new_names;
        // Only None asks for the stored text. An empty text means no per-module levels.
        py::object text = a[0].is_none() ? lm().attr("get_modules_log_level")()
                                         : py::reinterpret_borrow<py::object>(a[0]);
        if (!tc::truthy(text)) return py::make_tuple(levels, new_names);
        py::object known = py::reinterpret_borrow<py::object>(a[1]);
        for (py::handle raw : text.attr("split")(",")) {
            py::object piece = raw.attr("strip")();
            py::list parts = piece.attr("split")(":");
            // Catches pieces such as "a:b:c" as well as the empty piece after a trailing comma.
            // They are reported and skipped, and the remaining entries still count.
            if (parts.size() != 2) {
                tc::print_stderr(py::make_tuple(py::str("Could not parse custom log conf: ") + piece));
                continue;
            }
            py::object name = parts[0].attr("strip")();
            py::object level = parts[1].attr("strip")();
            // With only "root" known, "root:DEBUG, my.app:INFO" gives both levels and the new name
            // "my.app". When a name is repeated, its last level wins. Level names are not checked
            // here.
            if (!known.contains(name)) new_names.append(name);
            levels[name] = level;
        }
        return py::make_tuple(levels, new_names);
    }, "Parse 'name:LEVEL,...' into (map of name to level, names not in current_sys_modules).");

    c.staticmethod("_get_log_level",
                   {"log_name", "custom_log_levels", tc::opt("default_log_level"),
                    tc::Param("is_system_module", py::bool_(false))},
                   [](tc::Args& a) -> py::object {
        tc::check_str(a[0], "log_name");
        tc::check_str(a[2], "default_log_level", true);
        py::object custom = py::reinterpret_borrow<py::object>(a[1]);
        // The order of these tests is the precedence. With "*:DEBUG" even requests logs at DEBUG;
        // without custom levels it gets WARNING, whatever default was passed.
        if (custom.contains(a[0])) return custom[a[0]];
        if (custom.contains("*")) return custom["*"];
        if (tc::truthy(a[3])) return py::str("WARNING");
        if (!is_empty_text(a[2])) return py::reinterpret_borrow<py::object>(a[2]);
        return lm().attr("get_default_log_level")();
    }, "The level of one logger: its custom level, else '*', else WARNING for a system\n"
       "module, else `default_log_level`, else the stored default level.");

    c.staticmethod("generate_log_conf_dict",
                   {"log_conf_base_dict", "default_log_level", "additional_sys_logs", "additional_log_enum",
                    "modules_custom_log_levels_str", tc::Param("force_json_formatter", py::bool_(false))},
                   [](tc::Args& a) -> py::object {
        py::object manager = lm();
        py::object base = a[0].is_none() ? manager.attr("_log_conf_base_dict")
                                         : py::reinterpret_borrow<py::object>(a[0]);
        // A shallow copy: the top level is new, while the nested dictionaries are shared with the
        // base.
        py::object conf = tc::module("copy").attr("copy")(base);
        if (tc::truthy(a[5])) {
            // The handlers are copied, so forcing JSON output once does not
            // stick to the base of later configurations.
            try {
                py::object as_dict = tc::module("builtins").attr("dict");
                py::object handlers = as_dict(conf[py::str("handlers")]);
                py::object console = as_dict(handlers[py::str("default")]);
                console[py::str("formatter")] = py::str("json_formatter");
                handlers[py::str("default")] = console;
                conf[py::str("handlers")] = handlers;
            } catch (py::error_already_set& e) {
                // Apart from errors that must propagate, a failure here is only printed, and
                // configuration goes on with the formatter already set.
                if (tc::must_propagate(e)) throw;
                tc::print_stdout(py::make_tuple(py::str("ERROR: Could not force formatter to json: ") +
                                                py::str(e.value())));
            }
        }
        py::object builtin_sys = manager.attr("_sys_modules");
        py::list sys_names;
        for (py::handle n : builtin_sys) sys_names.append(n);
        if (!a[2].is_none() && tc::truthy(a[2])) {
            for (py::handle n : a[2]) sys_names.append(n);
        }
        // Names that appear only in the per-module text join the system list so that they get
        // handlers too. Their level is in the custom map, so the WARNING rule does not reach them.
        py::tuple parsed = manager.attr("parse_modules_custom_log_levels")(a[4], builtin_sys);
        py::object custom = parsed[0];
        for (py::handle n : parsed[1]) sys_names.append(n);
        py::list channels;
        for (py::handle member : own("Log")) channels.append(member.attr("value"));
        if (!a[3].is_none()) {
            // Any iterable whose members have a `value` will do; values already listed are not
            // added twice.
            for (py::handle member : a[3]) {
                py::object v = member.attr("value");
                if (!channels.contains(v)) channels.append(v);
            }
        }
        py::object loggers = conf[py::str("loggers")];
        py::object get_level = manager.attr("_get_log_level");
        for (py::handle n : sys_names) {
            py::object level = get_level(n, custom, a[1], true);
            loggers[n] = logger_entry(level);
        }
        // Channels come after the system names, so a name in both lists ends up with the channel's
        // entry.
        for (py::handle n : channels) {
            py::object level = get_level(n, custom, a[1], false);
            loggers[n] = logger_entry(level);
        }
        return conf;
    }, "Build the dictConfig dictionary: every system module and channel with its level.");

    c.staticmethod("skip_configuring", {}, [](tc::Args&) -> py::object {
        try {
            py::object env = environ();
            // Either variable is enough, and its value does not matter.
            if (env.contains("AIRFLOW_HOME") || env.contains("AIRFLOW_CTX_DAG_ID")) {
                tc::print_stdout(py::make_tuple(py::str(
                    "Skipping to configure custom logging since tarvenacore is running inside Airflow. "
                    "Please view tarvenacore logs using Airflow UI or other Airflow aware logging system")));
                return py::bool_(true);
            }
            return py::bool_(false);
        } catch (py::error_already_set& e) {
            // An ordinary error during the check counts as not running under Airflow, so logging
            // is still configured.
            if (tc::must_propagate(e)) throw;
            tc::print_stderr(py::make_tuple(py::str("ERROR: Could not check to skip log conf. ") +
                                            py::str(e.value())));
            return py::bool_(false);
        }
    }, "True when the process runs under the workflow scheduler (Airflow).");

    c.staticmethod("configure_global_logger",
                   {tc::opt("log_conf_base_dict"), tc::opt("default_log_level"), tc::opt("additional_sys_logs"),
                    tc::opt("additional_log_enum"), tc::opt("modules_custom_log_levels_str"),
                    tc::Param("force_json_formatter", py::bool_(false))},
                   [](tc::Args& a) -> py::object {
        py::object manager = lm();
        // Leaves before any level is read, so the logging set up by Airflow stays untouched.
        if (tc::truthy(manager.attr("skip_configuring")())) return py::none();
        // Levels taken from the environment or the level files must never
        // break the configuration: unknown names fall back and are reported.
        py::object default_level = py::reinterpret_borrow<py::object>(a[1]);
        // Only a stored level falls back to INFO. A level passed by the caller is not checked
        // here, and dictConfig raises ValueError if it does not know the name.
        if (is_empty_text(default_level)) {
            default_level = manager.attr("get_default_log_level")();
            if (!known_level(default_level)) {
                tc::print_stderr(py::make_tuple(
                    py::str("Unknown log level '{}' ignored, using INFO").attr("format")(default_level)));
                default_level = py::str("INFO");
            }
        }
        py::object modules = py::reinterpret_borrow<py::object>(a[4]);
        // Likewise, only the stored text is filtered; a text passed by the caller goes to the
        // parser unchanged.
        if (modules.is_none()) modules = usable_modules_text(manager.attr("get_modules_log_level")());
        py::object conf = manager.attr("generate_log_conf_dict")(a[0], default_level, a[2], a[3], modules, a[5]);
        tc::module("logging.config").attr("dictConfig")(conf);
        return py::none();
    }, "Configure logging for the whole process (nothing under the workflow scheduler).");

    py::object cls = c.build();
    // Must follow the build, because the method finds its own class through the module. It makes
    // logging ready as soon as the module is loaded, and an exception from it ends the
    // registration.
    cls.attr("configure_global_logger")();
}

}  // namespace journaldesk
