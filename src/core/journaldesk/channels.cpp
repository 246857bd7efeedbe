// Log channels, their loggers, the JSON record formatter and the run-time
// level change.
#include "journaldesk.hpp"

namespace journaldesk {
namespace {

// One line of JSON: time (UTC), level, logger name and message, with the
// formatted exception appended to the message when the record carries one.
py::object format_json(py::handle self, py::handle record) {
    py::object dt = tc::module("datetime");
    py::object now = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
    py::dict out;
    out["time"] = now.attr("strftime")("%Y-%m-%dT%H:%M:%S.%f");
    out["level"] = record.attr("levelname");
    out["name"] = record.attr("name");
    py::object message = record.attr("getMessage")();
    // the text formatted before (and scrubbed) when there is one, as
    // logging's own formatter does; a record whose exception held a secret
    // keeps only that text
    py::object text = record.attr("exc_text");
    py::object exc_info = record.attr("exc_info");
    if (!tc::truthy(text) && tc::truthy(exc_info)) text = self.attr("formatException")(exc_info);
    if (tc::truthy(text)) message = message + py::str("\n") + text;
    out["message"] = message;
    return tc::json_dumps(out);
}

// What a record is scrubbed of: the remembered secrets, those of the
// exchanges with outside peers its thread is in (what a library logs of a
// reply while it reads it) and those the calls in progress hand to a library
// (a cloud client's credentials).
class RecordCleaner {
public:
    RecordCleaner() : in_exchange_(tc::exchange_secrets()) {
        for (py::handle secret : tc::secrets_in_use()) in_exchange_.append(secret);
        any_ = tc::secrets_remembered() || !in_exchange_.empty();
    }
    bool any() const { return any_; }
    py::object operator()(py::handle text) const {
        py::object out = tc::scrub_remembered(text);
        return in_exchange_.empty() ? out : tc::scrub(out, in_exchange_);
    }

private:
    py::list in_exchange_;
    bool any_ = false;
};

// A value a record carries: its scrubbed text when its text (or its form as
// shown) holds a secret, else the value itself.
py::object scrubbed_value(py::handle value, const RecordCleaner& clean) {
    py::object keep = py::reinterpret_borrow<py::object>(value);
    try {
        py::object text = py::str(value), shown = py::repr(value);
        py::object clean_text = clean(text);
        if (!clean_text.equal(text) || !clean(shown).equal(shown)) return clean_text;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    return keep;
}

// The message and arguments of a record whose message cannot be formatted,
// each argument that holds a secret replaced by its scrubbed text; the record
// still fails as it would.
void scrub_unformatted(py::handle record, const RecordCleaner& clean) {
    record.attr("msg") = scrubbed_value(record.attr("msg"), clean);
    py::object args = record.attr("args");
    if (PyTuple_Check(args.ptr())) {
        py::list out;
        for (py::handle a : args) out.append(scrubbed_value(a, clean));
        record.attr("args") = py::tuple(out);
    } else if (PyDict_Check(args.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(args)) out[item.first] = scrubbed_value(item.second, clean);
        record.attr("args") = out;
    }
}

// Whether one of a record's arguments (a tuple of them, or the mapping a
// message names its arguments from) holds a secret.
bool args_hold_secret(py::handle args, const RecordCleaner& clean) {
    auto holds = [&clean](py::handle value) { return scrubbed_value(value, clean).ptr() != value.ptr(); };
    if (args.is_none()) return false;
    if (PyTuple_Check(args.ptr())) {
        for (py::handle a : args) {
            if (holds(a)) return true;
        }
        return false;
    }
    if (PyDict_Check(args.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(args)) {
            if (holds(item.first) || holds(item.second)) return true;
        }
        return false;
    }
    return holds(args);
}

// Whether what a record's message is made from may read differently when a
// handler formats it later than now (a handler that keeps records, a queue, a
// capture): a message that is no plain text, or an argument that is no plain
// value (a mapping, a list, an object whose text shows its state) that its
// owner may go on filling after it was logged, with a secret among the rest.
bool may_change_later(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyLong_CheckExact(v) ||
        PyFloat_CheckExact(v) || PyBool_Check(v) || PyComplex_CheckExact(v)) {
        return false;
    }
    if (PyTuple_CheckExact(v)) {
        for (py::handle item : value) {
            if (may_change_later(item)) return true;
        }
        return false;
    }
    return true;
}

bool message_may_change_later(py::handle record) {
    return may_change_later(record.attr("msg")) || may_change_later(record.attr("args"));
}

// The filter of the package's handlers: a record is scrubbed of the secrets
// in use (see RecordCleaner) before any handler formats it: its message, its
// formatted exception and its stack. It is never held back, also when its
// scrubbing fails.
py::object scrub_record(py::handle record) {
    try {
        RecordCleaner clean;
        if (!clean.any()) return py::bool_(true);
        py::object message;
        try {
            message = record.attr("getMessage")();
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            // A message its arguments do not fit: logging's own report of it
            // shows the message and its arguments as they are.
            scrub_unformatted(record, clean);
        }
        if (message) {
            // The record keeps its formatted, scrubbed message alone when the
            // message or one of its arguments holds a secret: an argument the
            // message shows in part ("%.4s") or not at all (a key of a
            // mapping it does not name) would still give it to a handler
            // that reads the arguments themselves. So does one whose
            // arguments may read differently by the time a handler formats
            // it: what it shows is what it held when it was logged.
            py::object clean_message = clean(message);
            if (!clean_message.equal(message) || message_may_change_later(record) ||
                args_hold_secret(record.attr("args"), clean)) {
                record.attr("msg") = clean_message;
                record.attr("args") = py::tuple();
            }
        }
        py::object exc_info = record.attr("exc_info");
        if (tc::truthy(exc_info)) {
            py::object text = record.attr("exc_text");
            if (!tc::truthy(text)) text = tc::lookup("logging", "Formatter")().attr("formatException")(exc_info);
            py::object clean_text = clean(text);
            record.attr("exc_text") = clean_text;
            // The exception itself would show the secret to a handler that
            // renders it on its own (its arguments, its notes): the record
            // keeps its scrubbed text only, which formatters show as before.
            if (!clean_text.equal(text)) record.attr("exc_info") = py::none();
        }
        py::object stack = record.attr("stack_info");
        if (tc::truthy(stack)) record.attr("stack_info") = clean(stack);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    return py::bool_(true);
}

// The fields of a record named by `keys` (those set on it after it was made:
// the ones a caller passes through `extra`, those filled from a dictionary):
// each that holds a secret becomes its scrubbed text, so a handler
// formatting one never shows it. The message, its arguments, the
// exception and the stack are scrub_record's.
void scrub_fields(py::handle record, py::handle keys) {
    static constexpr const char* kScrubbedWithTheMessage[] = {"msg", "args", "exc_info", "exc_text", "stack_info"};
    try {
        if (keys.is_none()) return;
        RecordCleaner clean;
        if (!clean.any()) return;
        py::object fields = record.attr("__dict__");
        if (!PyDict_Check(fields.ptr())) return;
        for (py::handle key : py::list(py::reinterpret_borrow<py::object>(keys))) {
            bool with_message = false;
            for (const char* name : kScrubbedWithTheMessage) with_message = with_message || key.equal(py::str(name));
            PyObject* value = PyDict_GetItemWithError(fields.ptr(), key.ptr());
            if (!value && PyErr_Occurred()) throw py::error_already_set();
            if (with_message || !value) continue;
            py::object held = py::reinterpret_borrow<py::object>(value);
            py::object clean_value = scrubbed_value(held, clean);
            if (clean_value.ptr() != held.ptr()) fields[key] = clean_value;
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
}

// The record factory of the process: the factory found when the package
// first needed it makes the record, which is then scrubbed as the filter
// scrubs one, before any logger or handler sees it.
py::object make_scrubbed_record(const tc::Args& a) {
    py::object made = tc::lookup("tarvenacore", "_found_record_factory")(*a.varargs, **a.varkw);
    scrub_record(made);
    return made;
}

// Logger.handle, the road of every record to the filters and handlers of a
// logger and its parents: the record is scrubbed again, every field of it,
// whatever made it (a factory a user put in after ours that does not hand
// the making on to ours, a logger kind of the user's with a makeRecord of its
// own, a record built or unpickled by hand) and whatever was set on it after
// (the fields a caller passes through `extra`), before any of them sees it.
py::object handle_scrubbed(py::handle self, py::handle record) {
    scrub_record(record);
    py::object fields = py::getattr(record, "__dict__", py::none());
    if (PyDict_Check(fields.ptr())) scrub_fields(record, fields);
    return tc::lookup("tarvenacore", "_found_logger_handle")(self, record);
}

// logging.makeLogRecord: the record is made by the factory with no text and
// filled from the dictionary afterwards (a record received from another
// process), so it is scrubbed once it is filled, every field it was given.
py::object make_scrubbed_record_from(py::handle fields) {
    py::object made = tc::lookup("tarvenacore", "_found_make_log_record")(fields);
    scrub_record(made);
    if (PyDict_Check(fields.ptr())) scrub_fields(made, fields);
    return made;
}

py::object channel_str(py::handle self) { return self.attr("value"); }

py::object get_logger(py::handle log) { return tc::lookup("logging", "getLogger")(log.attr("value")); }

void set_logging_level(py::handle log_level, py::handle modules_log_level) {
    bool has_level = !log_level.is_none() && tc::truthy(log_level);
    bool has_modules = !modules_log_level.is_none() && tc::truthy(modules_log_level);
    if (!has_level && !has_modules) {
        tc::raise(PyExc_ValueError, "You must set log_level, modules_log_level or both");
    }
    py::object lm = tc::lookup(kModule, "LogManager");
    py::object levels = lm.attr("LOG_LEVELS");
    if (has_level && !levels.contains(log_level)) {
        std::string names = py::str(", ").attr("join")(levels).cast<std::string>();
        tc::raise(PyExc_ValueError, "Incorrect log level '" + std::string(tc::utf8(log_level)) +
                                        "'. Must be one of " + names);
    }
    if (has_level) {
        lm.attr("set_default_log_level")(log_level, false);
        tc::print_stdout(py::make_tuple(py::str("Changed logging level to: ") + py::reinterpret_borrow<py::str>(log_level)));
    }
    if (has_modules) {
        lm.attr("set_modules_log_level")(modules_log_level, false);
        tc::print_stdout(py::make_tuple(py::str("Updated modules level log using: ") +
                                        py::reinterpret_borrow<py::str>(modules_log_level)));
    }
    lm.attr("configure_global_logger")(py::arg("default_log_level") = log_level,
                                       py::arg("modules_custom_log_levels_str") = modules_log_level);
}

}  // namespace

void register_formatter(py::module_& m) {
    py::object base = tc::lookup("logging", "Formatter");
    tc::ClassBuilder c(m, "JsonFormatter", py::make_tuple(base));
    c.doc("Formats a log record as one line of JSON: time (UTC), level, name and message.");
    c.method("format", {"record"}, format_json, "Return the record as a JSON object on one line.");
    c.build();
    tc::def_function(m, "_scrub_record", {"record"}, scrub_record,
                     "The filter of the package's log handlers: scrubs a record of the remembered secrets.");
    tc::def_function(m, "_make_scrubbed_record", {}, make_scrubbed_record,
                     "The process's log record factory: a record made by the factory found before, scrubbed of "
                     "the secrets in use.",
                     tc::VAR_ARGS | tc::VAR_KW);
    tc::def_function(m, "_make_scrubbed_record_from", {"dict"}, make_scrubbed_record_from,
                     "The process's logging.makeLogRecord: the record made from the dictionary, scrubbed of the "
                     "secrets in use.");
    tc::def_function(m, "_handle_scrubbed", {"self", "record"}, handle_scrubbed,
                     "The process's Logger.handle: the record scrubbed of the secrets in use, then handled as "
                     "logging handles it.");
    // once per process (a module loaded again finds it in place)
    py::object package = tc::module("tarvenacore");
    if (!py::hasattr(package, "_records_scrubbed_when_made")) {
        py::object logging = tc::module("logging");
        package.attr("_found_record_factory") = logging.attr("getLogRecordFactory")();
        logging.attr("setLogRecordFactory")(m.attr("_make_scrubbed_record"));
        package.attr("_found_make_log_record") = logging.attr("makeLogRecord");
        logging.attr("makeLogRecord") = m.attr("_make_scrubbed_record_from");
        py::object logger = logging.attr("Logger");
        package.attr("_found_logger_handle") = logger.attr("handle");
        PyObject* method = PyInstanceMethod_New(m.attr("_handle_scrubbed").ptr());
        if (!method) throw py::error_already_set();
        logger.attr("handle") = py::reinterpret_steal<py::object>(method);
        package.attr("_records_scrubbed_when_made") = py::bool_(true);
    }
}

void register_channels(py::module_& m) {
    tc::ClassBuilder c = tc::str_enum(m, "Log", {});
    c.doc("The log channels; each member's value is the name of its logger.");
    c.attr("CORE", py::str("tarvena.core"));
    c.attr("SDK", py::str("tarvena.core.sdk"));
    c.attr("CLI", py::str("tarvena.core.cli"));
    c.attr("WEB_SOCKET", py::str("tarvena.core.websocket"));
    c.attr("ENGINES", py::str("tarvena.core.engines"));
    c.attr("AIRFLOW", py::str("tarvena.core.airflow"));
    c.attr("TEST", py::str("tarvena.core.test"));
    c.method("__str__", {}, channel_str, "The logger name of the channel.");
    c.build();
}

void register_functions(py::module_& m) {
    tc::def_function(m, "get_logger", {"log"}, get_logger,
                     "Return the logger named by the `value` of `log` (a `Log` member or alike).");
    tc::def_function(m, "set_logging_level",
                     {tc::opt("log_level", tc::Str), {"modules_log_level", tc::Str.or_none(), py::str("")}},
                     set_logging_level,
                     "Change the default level and/or the per-module levels and configure logging again.\n\n"
                     "`log_level` must be one of LogManager.LOG_LEVELS; `modules_log_level` is a text of\n"
                     "'name:LEVEL' entries separated by ','. Both are stored in the process environment.");
}

}  // namespace journaldesk
