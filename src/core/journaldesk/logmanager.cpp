// LogManager: its class attributes, fixed at load, and the logging
// configuration applied through logging.config.dictConfig.
#include "journaldesk.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace journaldesk {
namespace {

py::object logmanager_log_manager() { return tc::lookup(kModule, "LogManager"); }
py::object path_join(py::handle a, const char* b) { return tc::lookup("os.path", "join")(a, b); }

py::list text_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

// The user's home folder. When none can be determined (no HOME and no entry
// in the account database) os.path.expanduser hands "~" back, which would put
// the settings folder inside the working folder: refuse it, as the host's
// pathlib does.
py::object home_folder() {
    py::object home = tc::lookup("os.path", "expanduser")("~");
    if (home.equal(py::str("~"))) tc::raise(PyExc_RuntimeError, "Could not determine home directory.");
    return home;
}

py::dict logger_entry(py::handle level) {
    py::dict e;
    e["handlers"] = text_list({"default", "file"});
    e["level"] = level;
    e["propagate"] = false;
    return e;
}

py::dict formatters(py::module_& m) {
    py::dict out;
    py::dict plain;
    plain["format"] = "%(levelname)s: %(message)s";
    out["default"] = plain;
    py::dict detailed;
    detailed["format"] =
        "%(levelname)s: %(name)s | %(module)s.%(funcName)s | %(process)d.%(thread)d | %(asctime)s | %(message)s";
    out["detailed_formatter"] = detailed;
    py::dict json;
    json["()"] = m.attr("JsonFormatter");
    out["json_formatter"] = json;
    return out;
}

// Longest wait for the log file's lock, in seconds: a record is written
// unlocked rather than lost when a process holds the lock that long.
constexpr double kLogLockWaitSec = 10.0;
// The wait once a record has waited that long in vain (a holder stopped, say
// by a job control stop, keeps the lock until it runs again): a holder that
// runs lets go well within it, so only a stuck one makes later records go
// unlocked, each after this wait, until one takes the lock again.
constexpr double kStuckLogLockWaitSec = 0.05;
// Where the handler notes that its last wait for the lock ran out.
constexpr const char* kLockStuck = "_tc_log_lock_stuck";

// The lock every process writing one log file takes around each record: a
// lock file beside the log (its name and ".lock"), opened for each record
// (a forked child never shares the lock of its parent) without following a
// link, and locked with flock. When it cannot be opened or taken within
// `wait_sec` the record is written without it.
class LogFileLock {
public:
    LogFileLock(const std::string& path, double wait_sec) {
        tc::without_gil([&] {
            int fd = tc::open_lock_fd(path);
            if (fd < 0) return;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_sec);
            auto pause = std::chrono::microseconds(20);
            while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK && errno != EINTR) {
                    ::close(fd);
                    return;
                }
                if (std::chrono::steady_clock::now() >= deadline) {
                    timed_out_ = true;
                    ::close(fd);
                    return;
                }
                std::this_thread::sleep_for(pause);
                pause = std::min(pause * 2, std::chrono::microseconds(1000));
            }
            fd_ = fd;
        });
    }
    ~LogFileLock() {
        if (fd_ < 0) return;
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    LogFileLock(const LogFileLock&) = delete;
    LogFileLock& operator=(const LogFileLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // Whether another holder kept the lock for the whole wait.
    bool timed_out() const { return timed_out_; }

private:
    int fd_ = -1;
    bool timed_out_ = false;
};

// The handler's stream follows the file at the log's name: when another
// process has rolled the log over since (the name holds another file, or
// none), the stream is closed and the file at the name opened (by the
// handler's own opener) before anything is written or measured.
void follow_log_file(py::handle self, const std::string& path) {
    py::object stream = self.attr("stream");
    if (stream.is_none()) return;
    int fd = stream.attr("fileno")().cast<int>();
    struct stat at_name {}, open_file {};
    if (::fstat(fd, &open_file) != 0) return;
    if (::lstat(path.c_str(), &at_name) != 0) {
        // a name that cannot be looked at (a folder closed to this user)
        // keeps the file already open
        if (errno != ENOENT) return;
    } else if (at_name.st_dev == open_file.st_dev && at_name.st_ino == open_file.st_ino) {
        return;
    }
    self.attr("stream") = py::none();
    stream.attr("close")();
    self.attr("stream") = self.attr("_open")();
}

// One record written by the log file's handler, safe across processes: under
// the log file's lock, the handler first follows the file at the log's name,
// then rolls it over when the record would take it past its size, then writes
// (and flushes) the record. A rollover of another process never leaves this
// one writing into a backup, and two never rotate the backups at once, so no
// record is lost or lands in a file rotated away. Errors go to the handler's
// handleError, as the library's emit sends them.
void shared_log_emit(py::handle self, py::handle record) {
    try {
        std::string path = tc::fs_encode(self.attr("baseFilename"));
        bool stuck = tc::truthy(py::getattr(self, kLockStuck, py::bool_(false)));
        LogFileLock lock(path + ".lock", stuck ? kStuckLogLockWaitSec : kLogLockWaitSec);
        if (lock.held() && stuck) self.attr(kLockStuck) = py::bool_(false);
        if (lock.timed_out() && !stuck) self.attr(kLockStuck) = py::bool_(true);
        follow_log_file(self, path);
        if (tc::truthy(self.attr("shouldRollover")(record))) self.attr("doRollover")();
        tc::lookup("logging", "FileHandler").attr("emit")(self, record);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope handled(e);
        self.attr("handleError")(record);
    }
}

// The log file's handler: the library's rotating file handler, whose file is
// opened (at loading, and anew after each rollover) never waiting on a pipe,
// only when it is a regular file and never through a link: what another
// process put at its name after the old file was moved aside is not written.
// Its records are written as shared_log_emit writes them.
py::object log_file_handler(py::kwargs options) {
    options["delay"] = true;  // not opened by path: opened below
    py::object handler = tc::lookup("logging.handlers", "RotatingFileHandler")(**options);
    py::object opener = py::cpp_function([](py::handle self) {
        return tc::open_append_file(self.attr("baseFilename"), self.attr("encoding"), self.attr("errors"));
    });
    handler.attr("_open") = tc::lookup("types", "MethodType")(opener, handler);
    handler.attr("emit") = tc::lookup("types", "MethodType")(py::cpp_function(shared_log_emit), handler);
    handler.attr("stream") = handler.attr("_open")();
    handler.attr("delay") = false;
    return handler;
}

py::dict handlers(py::handle default_formatter, py::handle log_dir) {
    py::dict out;
    py::dict console;
    console["formatter"] = default_formatter;
    console["class"] = "logging.StreamHandler";
    console["stream"] = "ext://sys.stdout";
    out["default"] = console;
    py::dict file;
    file["()"] = py::cpp_function(log_file_handler);
    file["formatter"] = "detailed_formatter";
    file["filename"] = path_join(log_dir, "tarvena.log");
    file["maxBytes"] = 20971520;
    file["backupCount"] = 3;
    file["mode"] = "a";
    out["file"] = file;
    return out;
}

py::dict base_conf(py::module_& m, py::handle default_formatter, py::handle log_dir) {
    py::dict conf;
    conf["version"] = 1;
    conf["disable_existing_loggers"] = false;
    conf["formatters"] = formatters(m);
    conf["handlers"] = handlers(default_formatter, log_dir);
    conf["loggers"] = py::dict();
    return conf;
}

// Creates the settings folder (owner-only) and its logs folder when missing.
// A home where they cannot be made (read-only) leaves logging to the console
// alone: the log file's handler then reports that it cannot be written.
void ensure_log_dir(py::handle config_dir, py::handle log_dir) {
    py::object os = tc::module("os");
    try {
        if (!tc::path_exists(config_dir)) tc::make_owner_folder(config_dir);
        os.attr("makedirs")(log_dir, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// The class attributes, in order; the logs folder is created right after its
// path is known.
void add_attributes(tc::ClassBuilder& c, py::module_& m) {
    c.attr("LOG_LEVELS", text_list({"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}));
    c.attr("_sys_modules",
           text_list({"root", "requests", "urllib3", "urllib3.connectionpool", "botocore", "pyspark", "py4j"}));
    py::object config_dir = path_join(home_folder(), ".tarvena");
    c.attr("_config_dir", config_dir);
    c.attr("_default_log_level_file", path_join(config_dir, "log_level.conf"));
    c.attr("_modules_log_level_file", path_join(config_dir, "modules_log_level.conf"));
    py::object log_dir = path_join(config_dir, "logs");
    c.attr("_log_dir", log_dir);
    ensure_log_dir(config_dir, log_dir);
    py::object interactive_env = tc::lookup("os", "environ").attr("get")("TRV_INTERACTIVE", "true");
    bool interactive = !tc::text_equal(tc::lower(interactive_env), py::str("false"));
    c.attr("_interactive", py::bool_(interactive));
    py::str default_formatter(interactive ? "default" : "json_formatter");
    c.attr("_default_formatter", default_formatter);
    c.attr("_log_conf_base_dict", base_conf(m, default_formatter, log_dir));
}

// Points the console handler of `conf` at the JSON formatter. The handlers are
// copied, so forcing JSON output once does not stick to the base of later
// configurations. A base without that handler is reported and left as it is.
void force_json_console(py::object& conf) {
    try {
        py::object as_dict = tc::lookup("builtins", "dict");
        py::object all = as_dict(conf[py::str("handlers")]);
        py::object console = as_dict(all[py::str("default")]);
        console[py::str("formatter")] = py::str("json_formatter");
        all[py::str("default")] = console;
        conf[py::str("handlers")] = all;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::print_stdout(py::make_tuple(py::str("ERROR: Could not force formatter to json: ") + py::str(e.value())));
    }
}

// The channel logger names: the values of Log, then those of `extra` not
// listed yet.
py::list channel_names(py::handle extra) {
    py::list channels;
    for (py::handle member : tc::lookup(kModule, "Log")) channels.append(member.attr("value"));
    if (!extra.is_none()) {
        for (py::handle member : extra) {
            py::object v = member.attr("value");
            if (!channels.contains(v)) channels.append(v);
        }
    }
    return channels;
}

py::object generate_log_conf_dict(py::handle log_conf_base_dict, py::handle default_log_level,
                                  py::handle additional_sys_logs, py::handle additional_log_enum,
                                  py::handle modules_custom_log_levels_str, py::handle force_json_formatter) {
    py::object manager = logmanager_log_manager();
    py::object base = log_conf_base_dict.is_none() ? manager.attr("_log_conf_base_dict")
                                                   : py::reinterpret_borrow<py::object>(log_conf_base_dict);
    py::object conf = tc::lookup("copy", "copy")(base);
    if (tc::truthy(force_json_formatter)) force_json_console(conf);
    py::object builtin_sys = manager.attr("_sys_modules");
    py::list sys_names;
    for (py::handle n : builtin_sys) sys_names.append(n);
    if (!additional_sys_logs.is_none() && tc::truthy(additional_sys_logs)) {
        for (py::handle n : additional_sys_logs) sys_names.append(n);
    }
    py::tuple parsed = manager.attr("parse_modules_custom_log_levels")(modules_custom_log_levels_str, builtin_sys);
    py::object custom = parsed[0];
    for (py::handle n : parsed[1]) sys_names.append(n);
    py::list channels = channel_names(additional_log_enum);
    py::object loggers = conf[py::str("loggers")];
    py::object get_level = manager.attr("_get_log_level");
    for (py::handle n : sys_names) loggers[n] = logger_entry(get_level(n, custom, default_log_level, true));
    for (py::handle n : channels) loggers[n] = logger_entry(get_level(n, custom, default_log_level, false));
    return conf;
}

// A stored level setting (`getter` of LogManager); a level file that cannot
// be read (a pipe or a folder at its name, say) is named on standard error
// and `fallback` applies, so that loading never fails on it.
py::object stored_level(py::handle manager, const char* getter, const char* fallback) {
    try {
        return manager.attr(getter)();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        tc::print_stderr(py::make_tuple(py::str("Could not read a log level file ({}); using '{}'")
                                            .attr("format")(py::str(e.value()), fallback)));
        return py::str(fallback);
    }
}

// Why the log file of `conf` cannot be appended to, as an OSError naming it;
// None when it can (or `conf` has none). It is opened here first, as its
// handler will open it, but never waiting: a pipe at its name would hold the
// handler's open (and the loading of the package) until something reads it.
// Only a regular file is written, never through a link.
py::object log_file_problem(py::handle conf) {
    py::object file = conf[py::str("handlers")].attr("get")("file");
    if (file.is_none()) return py::none();
    py::object filename = file.attr("get")("filename");
    if (filename.is_none()) return py::none();
    try {
        std::string path = tc::fs_encode(filename);
        int err = 0;
        tc::without_gil([&] {
            int fd = tc::open_append_fd(path);
            if (fd < 0) {
                err = errno;
            } else {
                ::close(fd);
            }
        });
        if (err == EINVAL) tc::raise_not_regular(filename);
        if (err) tc::raise_errno(err, filename);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return e.value();
    }
    return py::none();
}

// Applies `conf`. When the log file cannot be opened for writing (a read-only
// home, a pipe or a link at its name), one line on standard error says so and
// logging goes to the console alone, so that loading the package still works.
void apply_conf(py::handle conf) {
    py::object dict_config = tc::lookup("logging.config", "dictConfig");
    py::object cause = log_file_problem(conf);
    if (cause.is_none()) {
        try {
            dict_config(conf);
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            cause = py::getattr(e.value(), "__cause__", py::none());
            if (!PyObject_IsInstance(cause.ptr(), PyExc_OSError)) throw;
            if (conf[py::str("handlers")].attr("get")("file").is_none()) throw;
        }
    }
    {
        py::object file = conf[py::str("handlers")].attr("get")("file");
        tc::print_stderr(py::make_tuple(py::str("WARNING: the log file {} cannot be written ({}); logging to the "
                                                "console only")
                                            .attr("format")(file.attr("get")("filename"), py::str(cause))));
    }
    // a copy without the file handler: the base keeps it for later configurations
    py::object console_only = tc::lookup("copy", "deepcopy")(conf);
    console_only[py::str("handlers")].attr("pop")("file");
    for (py::handle entry : console_only[py::str("loggers")].attr("values")()) {
        py::object names = entry.attr("get")("handlers");
        if (!names.is_none() && names.contains("file")) names.attr("remove")("file");
    }
    dict_config(console_only);
}

py::object skip_configuring() {
    try {
        py::object env = tc::lookup("os", "environ");
        if (env.contains("AIRFLOW_HOME") || env.contains("AIRFLOW_CTX_DAG_ID")) {
            tc::print_stdout(py::make_tuple(py::str(
                "Skipping to configure custom logging since tarvenacore is running inside Airflow. "
                "Please view tarvenacore logs using Airflow UI or other Airflow aware logging system")));
            return py::bool_(true);
        }
        return py::bool_(false);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::print_stderr(py::make_tuple(py::str("ERROR: Could not check to skip log conf. ") + py::str(e.value())));
        return py::bool_(false);
    }
}

void configure_global_logger(py::handle log_conf_base_dict, py::handle default_log_level,
                             py::handle additional_sys_logs, py::handle additional_log_enum,
                             py::handle modules_custom_log_levels_str, py::handle force_json_formatter) {
    py::object manager = logmanager_log_manager();
    if (tc::truthy(manager.attr("skip_configuring")())) return;
    // Levels taken from the environment or the level files must never break
    // the configuration: unknown names fall back and are reported.
    py::object default_level = py::reinterpret_borrow<py::object>(default_log_level);
    if (default_level.is_none() || !tc::truthy(default_level)) {
        default_level = stored_level(manager, "get_default_log_level", "INFO");
        if (!known_level(default_level)) {
            tc::print_stderr(py::make_tuple(
                py::str("Unknown log level '{}' ignored, using INFO").attr("format")(default_level)));
            default_level = py::str("INFO");
        }
    }
    py::object modules = py::reinterpret_borrow<py::object>(modules_custom_log_levels_str);
    if (modules.is_none()) modules = usable_modules_text(stored_level(manager, "get_modules_log_level", ""));
    py::object conf = manager.attr("generate_log_conf_dict")(log_conf_base_dict, default_level, additional_sys_logs,
                                                              additional_log_enum, modules, force_json_formatter);
    apply_conf(conf);
    // the handlers just made scrub every record of the remembered secrets
    py::object filter = tc::lookup(kModule, "_scrub_record");
    py::object get_logger = tc::lookup("logging", "getLogger");
    for (py::handle name : conf[py::str("loggers")]) {
        for (py::handle handler : get_logger(name).attr("handlers")) handler.attr("addFilter")(filter);
    }
}

}  // namespace

void register_log_manager(py::module_& m) {
    tc::ClassBuilder c(m, "LogManager");
    c.doc("Log levels and the logging configuration of the process (static operations only).");
    add_attributes(c, m);
    add_level_operations(c);
    py::object no = py::bool_(false);
    c.staticmethod("generate_log_conf_dict",
                   {"log_conf_base_dict", "default_log_level", "additional_sys_logs", "additional_log_enum",
                    "modules_custom_log_levels_str", {"force_json_formatter", no}},
                   generate_log_conf_dict,
                   "Build the dictConfig dictionary: every system module and channel with its level.");
    c.staticmethod("skip_configuring", {}, skip_configuring,
                   "True when the process runs under the workflow scheduler (Airflow).");
    c.staticmethod("configure_global_logger",
                   {tc::opt("log_conf_base_dict"), tc::opt("default_log_level"), tc::opt("additional_sys_logs"),
                    tc::opt("additional_log_enum"), tc::opt("modules_custom_log_levels_str"),
                    {"force_json_formatter", no}},
                   configure_global_logger,
                   "Configure logging for the whole process (nothing under the workflow scheduler).");
    py::object cls = c.build();
    cls.attr("configure_global_logger")();
}

}  // namespace journaldesk
