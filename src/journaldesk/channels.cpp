// Log channels, their loggers and the JSON record formatter.
#include "journaldesk.hpp"

namespace journaldesk {
namespace {
// Supplies the named log channels, a formatter that writes records as JSON, and the Python
// functions for getting a logger and changing levels at run time. The module object stored here
// lets code find LogManager and Log by name at each call. A level change is first checked, then
// stored through LogManager, and then applied by configuring logging again.
py::object* g_module = nullptr;  // kept for the life of the process
}

// The first call wins and later ones do nothing. The object is never deleted, so no reference is
// released after the interpreter has shut down.
void set_module(py::module_& m) {
    if (!g_module) g_module = new py::object(m);
}

// Dereferences g_module unchecked, so set_module must have run first.
py::object own(const char* name) { return g_module->attr(name); }

void register_formatter(py::module_& m) {
    py::object base = tc::module("logging").attr("Formatter");
    tc::ClassBuilder c(m, "JsonFormatter", py::make_tuple(base));
    c.doc("Formats a log record as one line of JSON: time (UTC), level, name and message.");
    c.method("format", {"record"}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        py::handle record = a[1];
        py::object dt = tc::module("datetime");
        // This is the time of formatting, not the record's own creation time. The text below has
        // six fraction digits and no zone mark, as in "09:30:00.000123".
        py::object now = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
        py::dict out;
        out["time"] = now.attr("strftime")("%Y-%m-%dT%H:%M:%S.%f");
        out["level"] = record.attr("levelname");
        out["name"] = record.attr("name");
        py::object message = record.attr("getMessage")();
        py::object exc_info = record.attr("exc_info");
        // The traceback is joined to the message with a line break, which JSON writes as an
        // escape, so the record still takes one line.
        if (tc::truthy(exc_info)) {
            message = message + py::str("\n") + self.attr("formatException")(exc_info);
        }
        out["message"] = message;
        return tc::json_dumps(out);
    }, "Return the record as a JSON object on one line.");
    c.build();
}

void register_channels(py::module_& m) {
    py::object en = tc::module("enum");
    // With str as a base, a member is itself text and equals its logger name. The data type has to
    // stand before Enum.
    py::tuple bases = py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type),
                                     en.attr("Enum"));
    tc::ClassBuilder c(m, "Log", bases, tc::enum_meta());
    c.doc("The log channels; each member's value is the name of its logger.");
    c.attr("CORE", py::str("tarvena.core"));
    c.attr("SDK", py::str("tarvena.core.sdk"));
    c.attr("CLI", py::str("tarvena.core.cli"));
    c.attr("WEB_SOCKET", py::str("tarvena.core.websocket"));
    c.attr("ENGINES", py::str("tarvena.core.engines"));
    c.attr("AIRFLOW", py::str("tarvena.core.airflow"));
    c.attr("TEST", py::str("tarvena.core.test"));
    // Without this, str() of a member would give "Log.CORE" instead of "tarvena.core".
    c.method("__str__", {}, [](tc::Args& a) -> py::object { return a[0].attr("value"); },
             "The logger name of the channel.");
    c.build();
}

void register_functions(py::module_& m) {
    tc::def_function(m, "get_logger", {"log"}, [](tc::Args& a) -> py::object {
        return tc::module("logging").attr("getLogger")(a[0].attr("value"));
    }, "Return the logger named by the `value` of `log` (a `Log` member or alike).");

    tc::def_function(m, "set_logging_level", {tc::opt("log_level"), tc::Param("modules_log_level", py::str(""))},
                     [](tc::Args& a) -> py::object {
        py::handle level = a[0];
        py::handle modules = a[1];
        tc::check_str(level, "log_level", true);
        tc::check_str(modules, "modules_log_level", true);
        // None and the empty text both count as not given.
        bool has_level = !level.is_none() && tc::truthy(level);
        bool has_modules = !modules.is_none() && tc::truthy(modules);
        if (!has_level && !has_modules) {
            tc::raise(PyExc_ValueError, "You must set log_level, modules_log_level or both");
        }
        py::object lm = own("LogManager");
        py::object levels = lm.attr("LOG_LEVELS");
        // Checked before anything is stored, so a refused level leaves the environment and the
        // files as they were. Case matters: "debug" is refused.
        if (has_level && !levels.contains(level)) {
            std::string names = py::str(", ").attr("join")(levels).cast<std::string>();
            tc::raise(PyExc_ValueError, "Incorrect log level '" + std::string(tc::utf8(level)) +
                                            "'. Must be one of " + names);
        }
        if (has_level) {
            // False means the level file is not created, though an existing one is still
            // rewritten.
            lm.attr("set_default_log_level")(level, false);
            tc::print_stdout(py::make_tuple(py::str("Changed logging level to: ") + py::reinterpret_borrow<py::str>(level)));
        }
        if (has_modules) {
            lm.attr("set_modules_log_level")(modules, false);
            tc::print_stdout(py::make_tuple(py::str("Updated modules level log using: ") +
                                            py::reinterpret_borrow<py::str>(modules)));
        }
        // Runs after both settings are stored: when level is None, the configuration reads the
        // stored default.
        lm.attr("configure_global_logger")(py::arg("default_log_level") = level,
                                           py::arg("modules_custom_log_levels_str") = modules);
        return py::none();
    }, "Change the default level and/or the per-module levels and configure logging again.\n\n"
       "`log_level` must be one of LogManager.LOG_LEVELS; `modules_log_level` is a text of\n"
       "'name:LEVEL' entries separated by ','. Both are stored in the process environment.");
}

}  // namespace journaldesk
