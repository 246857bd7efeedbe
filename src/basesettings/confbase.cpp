// ConfBase: the settings folder and files, typed reads with validation and
// default fallback, atomic owner-only saves under the write lock, and lists
// kept as numbered sections.
#include "basesettings.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace basesettings {
namespace {

// These pointers are null until set_module and register_confbase have filled them, and they are
// used without a null test, so both must run before a store is created. The objects are not
// deleted, which keeps their destructors from running at process exit.
py::object* g_module = nullptr;
py::object* g_config_mutex = nullptr;    // threading.RLock, see ConfigGuard
py::object* g_parser_cls = nullptr;      // configparser.ConfigParser
py::object* g_interp_cls = nullptr;      // configparser.BasicInterpolation
py::object* g_parser_error = nullptr;    // configparser.Error
py::object* g_interp_error = nullptr;    // configparser.InterpolationError

// Name of the instance attribute that holds the user file's path. It is set only when that file
// could not be read.
constexpr const char* kUnreadableAttr = "_unreadable_user_file";

py::object os_mod() { return tc::module("os"); }
py::object os_path() { return os_mod().attr("path"); }
py::object join(py::handle a, py::handle b) { return os_path().attr("join")(a, b); }

// Each part is converted to text first, so callers can mix texts, numbers and None: "[", "net" and
// 3 give "[net3".
py::str cat(std::initializer_list<py::handle> parts) {
    py::list l;
    for (py::handle p : parts) l.append(tc::to_text(p));
    return py::str("").attr("join")(l);
}

void log_to(py::handle self, const char* level, py::handle msg, bool exc_info = false) {
    // The logger is read through self, so a subclass can replace the class attribute.
    py::object logger = self.attr("logger");
    if (exc_info) {
        logger.attr(level)(msg, py::arg("exc_info") = true);
    } else {
        logger.attr(level)(msg);
    }
}


// The user file could not be read at construction: its path, else None.
py::object unreadable_file(py::handle self) {
    // Looks in the instance dictionary, so a store without the mark gives None and raises no
    // AttributeError.
    py::object d = py::reinterpret_borrow<py::object>(self).attr("__dict__");
    return d.attr("get")(kUnreadableAttr);
}

// The reader's interpolation errors quote the value, which may be a secret (a
// password, a key, a token): the same kind of error is raised again, naming
// only the section and the key.
[[noreturn]] void raise_unquoted_interpolation(py::error_already_set& e) {
    py::object err = e.value();
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(err));
    // Missing attributes become None, so building the message does not fail on an error that lacks
    // one of them.
    py::object option = py::getattr(err, "option", py::none());
    py::object section = py::getattr(err, "section", py::none());
    py::str msg = cat({py::str("The value of ["), section, py::str("] "), option,
                       py::str(" cannot be interpolated: it holds a '%' that is not part of '%%' or of a "
                               "reference '%(name)s' to a key that exists (value not shown)")});
    // The subclasses of InterpolationError take different constructor arguments. Creating the
    // object with __new__ and then running the base initializer keeps the exact class, so handlers
    // still match, while only option, section and the new message are passed.
    py::object unquoted = cls.attr("__new__")(cls, option, section, msg);
    g_interp_error->attr("__init__")(unquoted, option, section, msg);
    tc::raise_object(unquoted);
}

// Reads the text of section/key from config. For the plain ConfigParser it
// takes the stored text straight from the parser's tables when no
// interpolation can apply (no '%'); every other case goes through the
// parser's own mapping access, which gives the same text or the KeyError.
py::object lookup_text(py::handle config, py::handle section, py::handle key) {
    PyObject* cfg = config.ptr();
    // The exact type is required, because a subclass of the parser could change how a value is
    // read. Section and key must be plain text for the same direct dictionary access.
    if (reinterpret_cast<PyObject*>(Py_TYPE(cfg)) == g_parser_cls->ptr() && PyUnicode_CheckExact(section.ptr()) &&
        PyUnicode_CheckExact(key.ptr())) {
        PyObject** dictptr = _PyObject_GetDictPtr(cfg);
        PyObject* inst = dictptr ? *dictptr : nullptr;
        if (inst) {
            PyObject* sections = PyDict_GetItemString(inst, "_sections");
            PyObject* interp = PyDict_GetItemString(inst, "_interpolation");
            PyObject* defname = PyDict_GetItemString(inst, "default_section");
            // The direct read needs the standard interpolation class, no optionxform set on the
            // instance, since the key is lower-cased here in its place, and a section other than
            // the default one. If one of these does not hold, the parser does the read.
            bool plain = sections && PyDict_CheckExact(sections) && interp &&
                         reinterpret_cast<PyObject*>(Py_TYPE(interp)) == g_interp_cls->ptr() &&
                         PyDict_GetItemString(inst, "optionxform") == nullptr && defname &&
                         PyUnicode_Check(defname) && PyUnicode_Compare(defname, section.ptr()) != 0;
            if (plain) {
                // The dictionaries lend their references, and null may mean either missing or
                // failed, so the error indicator is tested after each lookup.
                PyObject* sect = PyDict_GetItemWithError(sections, section.ptr());
                if (!sect && PyErr_Occurred()) throw py::error_already_set();
                if (sect && PyDict_Check(sect)) {
                    // ConfigParser stores option names in lower case by default, so "Region" has
                    // to be looked up as "region".
                    py::str lkey = tc::lower(key);
                    PyObject* v = PyDict_GetItemWithError(sect, lkey.ptr());
                    if (!v && PyErr_Occurred()) throw py::error_already_set();
                    // A missing key also goes on to the parser below, because it may still come
                    // from the default section. A value with '%' goes there to be interpolated or
                    // to have "%%" reduced to "%".
                    if (v && PyUnicode_CheckExact(v) &&
                        PyUnicode_FindChar(v, '%', 0, PyUnicode_GET_LENGTH(v), 1) == -1) {
                        return py::reinterpret_borrow<py::object>(v);
                    }
                }
            }
        }
    }
    // A missing section or key raises KeyError here, which typed_get takes as the sign to use the
    // default settings.
    py::object proxy = py::reinterpret_borrow<py::object>(config)[section];
    return proxy[key];
}

// Reads the raw material for every fallback in typed_get. A key that the default settings lack as
// well raises KeyError to the caller.
py::object default_text(py::handle self, py::handle section, py::handle key) {
    py::object proxy = self.attr("default_config")[section];
    return proxy[key];
}

// Runs one (test, message) pair on the value. The message is handed out before the test runs, so
// it is filled in whether the value passes or not, and an exception raised by the test reaches the
// caller.
bool rule_passes(py::handle rule, py::handle value, py::object* message) {
    PyObject* seq = PySequence_Tuple(rule.ptr());  // a tuple is returned as is
    if (!seq) throw py::error_already_set();
    auto pair = py::reinterpret_steal<py::tuple>(seq);
    if (PyTuple_GET_SIZE(seq) != 2) tc::raise(PyExc_ValueError, "A validation rule is a pair of a test and a message");
    *message = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq, 1));
    PyObject* r = PyObject_CallOneArg(PyTuple_GET_ITEM(seq, 0), value.ptr());
    if (!r) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::object>(r);
    return tc::truthy(result);
}

}  // namespace

void set_module(py::module_& m) {
    // The first module wins; later calls change nothing.
    if (!g_module) g_module = new py::object(m);
}

py::object own(const char* name) { return g_module->attr(name); }

py::object type_obj(PyTypeObject* t) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
}

// Waits without a time limit. The mutex is re-entrant, so a thread that already holds it can take
// it again, and it is shared by all stores in the process.
ConfigGuard::ConfigGuard() : lock_(*g_config_mutex) { lock_.attr("acquire")(); }

ConfigGuard::~ConfigGuard() {
    PyObject *type, *value, *tb;
    // The guard may be destroyed while a Python error is pending. That error is set aside during
    // the release call and put back afterwards, or the call would run with an error set and could
    // lose it. A failing release is only reported, because a destructor must not throw.
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (!r) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(r);
    PyErr_Restore(type, value, tb);
}

// Types are matched by identity with str, int, float and bool; another type, even a subclass of
// these, ends in the SystemError at the bottom. As int, "42" gives 42 while "4.2" raises
// ValueError, which typed_get answers with the default.
py::object convert_value(py::handle value, py::handle key_type) {
    PyObject* t = key_type.ptr();
    if (t == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return py::reinterpret_borrow<py::object>(value);
    if (t == reinterpret_cast<PyObject*>(&PyLong_Type)) {
        PyObject* r = PyNumber_Long(value.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    if (t == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
        PyObject* r = PyNumber_Float(value.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    if (t == reinterpret_cast<PyObject*>(&PyBool_Type)) {
        // A text never fails to convert to bool: " True " gives true, while "yes", "1" and an
        // empty text give false.
        py::object text = tc::lower(tc::to_text(value)).attr("strip")();
        return py::bool_(tc::text_equal(text, py::str("true")));
    }
    tc::raise(PyExc_SystemError, "Unsupported key_type: " + std::string(tc::utf8(tc::to_text(key_type))));
}

void set_option(py::handle config, py::handle section, py::handle key, py::handle text) {
    try {
        config.attr("set")(section, key, text);
    } catch (py::error_already_set& e) {
        // A missing section is reported by configparser with an error that is not a ValueError, so
        // it passes through unchanged. Callers therefore make sure that the section exists first.
        if (!e.matches(PyExc_ValueError)) throw;
        // the reader's own message quotes the value, which may be a secret
        tc::raise(PyExc_ValueError, "The value of [" + std::string(tc::utf8(tc::to_text(section))) + "] " +
                                        std::string(tc::utf8(tc::to_text(key))) +
                                        " holds a '%' that is not part of '%%' or '%(name)s'");
    }
}

void ensure_section(py::handle config, py::handle section) {
    // The test is needed because add_section raises an error for a name that is already there.
    if (!tc::truthy(config.attr("has_section")(section))) config.attr("add_section")(section);
}

py::dict section_entries(py::handle config, py::handle name) {
    // Stands outside the try block, so a missing section reaches the caller as a plain KeyError.
    py::object proxy = py::reinterpret_borrow<py::object>(config)[name];
    try {
        // Copying into a dictionary reads and interpolates each value, so one bad reference fails
        // the whole section. The copy no longer follows later changes of the store.
        return py::dict(tc::module("builtins").attr("dict")(proxy));
    } catch (py::error_already_set& e) {
        if (e.matches(*g_interp_error)) raise_unquoted_interpolation(e);
        throw;
    }
}

void save_if_possible(py::handle self) {
    // Skips the save silently, where _save itself raises PermissionError. Reads that fill in a
    // default use this form, so that they still return a value when the user file was unreadable.
    if (!unreadable_file(self).is_none()) return;
    self.attr("_save")();
}

// Step 1 reads the text, and the later steps replace it by the default where needed. With a
// missing key whose default is "8080" and key type int, "8080" is put into the settings in memory,
// saved, converted and returned as 8080. A read can therefore change the store and write the file.
py::object typed_get(py::handle self, py::handle section, py::handle key, py::handle key_type,
                     py::handle rules) {
    py::object config = self.attr("config");
    py::object text;
    bool missing = false;
    try {
        text = lookup_text(config, section, key);
    } catch (py::error_already_set& e) {
        // KeyError alone means that the key is missing. Other errors are logged and raised again,
        // and interpolation errors are first replaced by a form that does not show the value.
        if (!e.matches(PyExc_KeyError)) {
            if (!tc::must_propagate(e)) {
                log_to(self, "debug", cat({py::str("["), section, py::str("]["), key, py::str("] could not be read")}));
                if (e.matches(*g_interp_error)) raise_unquoted_interpolation(e);
            }
            throw;
        }
        missing = true;
    }
    if (missing) {
        // 2. fill the missing key from the default settings and save it
        try {
            // The default is fetched before anything is changed, so a key unknown to both files
            // leaves the store as it was and raises KeyError.
            py::object def = default_text(self, section, key);
            log_to(self, "debug",
                   cat({py::str("["), section, py::str("]["), key, py::str("] was not found in "),
                        self.attr("get_conf_file_name")(), py::str(" file, using default value = "), def}));
            {
                // The guard's scope ends before the save. _save takes the write lock first and the
                // guard second; holding the guard while waiting for the write lock would reverse
                // that order, and two threads could block each other until the lock times out.
                ConfigGuard guard;
                ensure_section(config, section);
                set_option(config, section, key, def);
            }
            save_if_possible(self);
            text = def;
        } catch (py::error_already_set& e) {
            if (!tc::must_propagate(e)) {
                log_to(self, "debug",
                       cat({py::str("Could not find default value for ["), section, py::str("]["), key, py::str("]")}));
            }
            throw;
        }
    }

    // 3. convert; a text that does not convert is replaced by the default
    py::object value;
    // A null object means that the conversion worked. The test below looks at the pointer and not
    // at the text, so an error with an empty message counts as well.
    py::object conversion_error;
    try {
        value = convert_value(text, key_type);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        conversion_error = tc::to_text(e.value());
    }
    if (conversion_error) {
        // For text "abc", key type int and default "30", a warning is logged, 30 is used and "30"
        // replaces "abc" in memory.
        py::object def = default_text(self, section, key);
        log_to(self, "warning",
               cat({py::str("Configuration error occurred while reading ["), section, py::str("] "), key,
                    py::str(" = "), text, py::str(" from "), self.attr("get_conf_file_name")(),
                    py::str(". Type needs to be "), key_type, py::str(". \nUsing default value "), def,
                    py::str(". \nError msg: "), conversion_error}));
        // Not caught here, so a default that does not convert raises to the caller.
        value = convert_value(def, key_type);
        ConfigGuard guard;
        // Changes the settings in memory without saving, so the file gets the default with the
        // next save. What is stored is the text of the converted value; for bool that is "True" or
        // "False", which convert_value reads back correctly.
        set_option(config, section, key, tc::to_text(value));
    }

    // 4. the validation rules, in order; the first failing one replaces the value
    if (rules && !rules.is_none()) {
        for (py::handle rule : rules) {
            py::object message;
            // Rules are tried in order on the same converted value. A passing rule moves on to the
            // next, and the first failing one ends the read with the default or an exception.
            if (rule_passes(rule, value, &message)) continue;
            py::str msg5 = cat({py::str("["), section, py::str("] "), key, py::str(" value "), value,
                                py::str(" is not valid. "), message});
            py::object def = convert_value(default_text(self, section, key), key_type);
            py::object unused;
            // The default has to pass the rule that the value broke; the other rules are not run
            // on it. For a rule "below 100", value 500 and default 50, the settings get "50" and
            // 50 is returned.
            if (!rule_passes(rule, def, &unused)) {
                std::string msg6 = "Default configuration value fails validation: " + std::string(tc::utf8(msg5)) +
                                   ". \nPlease re-install Tarvena AI to ensure configuration file integrity";
                tc::host_assert(false, msg6.c_str());
            }
            log_to(self, "warning", msg5);
            {
                ConfigGuard guard;
                set_option(config, section, key, tc::to_text(def));
            }
            // The message stays on the store after the read, so a caller that gets the default can
            // still find out why.
            self.attr("validation_error") = message;
            if (tc::truthy(self.attr("raise_validation_error"))) {
                // The request to raise holds for one failure. It is cleared before the exception
                // is thrown, so the next invalid value falls back to its default again.
                self.attr("raise_validation_error") = false;
                // At this point the default is already in memory, but this path leaves before the
                // save.
                tc::raise_object(tc::module("builtins").attr("ValueError")(message));
            }
            save_if_possible(self);
            return def;
        }
    }
    return value;
}

py::object get_or(py::handle self, const char* section, const char* key, py::handle key_type,
                  py::object fallback) {
    try {
        // The changes typed_get makes still happen: a missing key is filled from the default
        // settings, and fallback is used only when that read raises.
        return typed_get(self, py::str(section), py::str(key), key_type, py::handle());
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return fallback;
    }
}

void register_confbase(py::module_& m) {
    // These classes are fetched once, because lookup_text and the error handlers compare against
    // them. They have to be in place before the first store is created.
    py::object cp = tc::module("configparser");
    g_parser_cls = new py::object(cp.attr("ConfigParser"));
    g_interp_cls = new py::object(cp.attr("BasicInterpolation"));
    g_parser_error = new py::object(cp.attr("Error"));
    g_interp_error = new py::object(cp.attr("InterpolationError"));
    g_config_mutex = new py::object(tc::module("threading").attr("RLock")());

    m.attr("BASESETTINGS") = py::str("core.conf");

    // With the abstract base metaclass, ConfBase cannot be instantiated until a subclass supplies
    // the default folder and the file name.
    tc::ClassBuilder c(m, "ConfBase", py::tuple(), tc::abc_meta());
    c.doc("Abstract INI settings store: a default settings file shipped with the package and the\n"
          "user's copy in ~/.tarvena, typed reads with fallback to the defaults, whole-file saves\n"
          "under a 3-second lock, and lists kept as numbered sections.");
    // The folder names are read through self when paths are built, so a subclass can override
    // them.
    c.attr("CONFIG_DIR", py::str(".tarvena"));
    c.attr("LOG_DIR", py::str("logs"));
    c.attr("INSTANCES_DIR", py::str("instances"));
    c.attr("KEY_PAIRS_DIR", py::str("key_pairs"));
    c.attr("logger", tc::logger("CORE"));

    // The order matters. The default file must exist before the user path is requested, because
    // get_config_file_path copies it when the user has no file yet. Both paths depend on the two
    // methods that a subclass supplies.
    c.init({}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        py::object parser = *g_parser_cls;
        self.attr("default_config") = parser();
        py::object default_path = self.attr("get_default_config_file_path")();
        // ConfigParser.read skips files that do not exist without an error, so a missing default
        // file has to be detected here.
        if (!tc::path_exists(default_path)) {
            tc::raise_object(tc::module("builtins").attr("FileNotFoundError")(
                cat({py::str("Configuration file "), default_path, py::str(" cannot be found.")})));
        }
        self.attr("default_config").attr("read")(default_path, py::arg("encoding") = "utf-8");
        self.attr("config") = parser();
        py::object user_path = self.attr("get_config_file_path")();

        // A user file that cannot be opened or parsed is kept as it is: the
        // store works from the defaults in memory and never overwrites it.
        py::object reason;
        py::object file;
        try {
            // The file is opened explicitly because ConfigParser.read would silently pass over a
            // file that it cannot open, and the failure would go unnoticed.
            file = tc::module("builtins").attr("open")(user_path, py::arg("encoding") = "utf-8");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            py::object err = e.value();
            // Uses the system's wording, such as "Permission denied", or the error's class name
            // when there is none.
            reason = err.attr("strerror").is_none() ? py::str(py::type::handle_of(err).attr("__name__"))
                                                    : err.attr("strerror");
        }
        if (file) {
            try {
                self.attr("config").attr("read_file")(file, py::arg("source") = user_path);
            } catch (py::error_already_set& e) {
                // Closes the file before deciding, so it is also closed when an unexpected error
                // is raised again.
                file.attr("close")();
                if (!e.matches(PyExc_UnicodeDecodeError) && !e.matches(*g_parser_error)) throw;
                // the reader's message quotes the offending line: name the kind and line only
                py::object err = e.value();
                py::object kind = py::type::handle_of(err).attr("__name__");
                py::object line = py::getattr(err, "lineno", py::none());
                py::object errors = py::getattr(err, "errors", py::none());
                if (line.is_none() && !errors.is_none() && tc::truthy(errors)) line = errors[py::int_(0)][py::int_(0)];
                reason = line.is_none() ? py::str(kind) : cat({kind, py::str(", line "), line});
            }
            if (!reason) file.attr("close")();
        }
        if (reason) {
            // The failed read may have filled part of the parser, so a new one is loaded from the
            // default file instead of mixing the two.
            py::object fresh = parser();
            fresh.attr("read")(default_path, py::arg("encoding") = "utf-8");
            self.attr("config") = fresh;
            log_to(self, "warning",
                   cat({py::str("Could not read "), user_path, py::str(" ("), reason,
                        py::str("); using the default settings. The file is left unchanged until it is "
                                "repaired or removed.")}));
        }
        // Created last, so nothing can be saved before this initializer has reached this point; a
        // subclass has to run it before it calls _save.
        self.attr("write_lock") = tc::new_lock();
        self.attr("raise_validation_error") = false;
        self.attr("validation_error") = py::str("");
        // Nothing in this class removes the mark, so saving stays off for the life of this object
        // even if the file is repaired meanwhile.
        if (reason) self.attr(kUnreadableAttr) = user_path;
        return py::none();
    }, "Read the default settings file and the user's copy (created from it when missing).");

    // The two abstract bodies raise, so an override that calls its parent version gets
    // NotImplementedError.
    c.abstract_method("get_default_config_dir", {}, [](tc::Args&) -> py::object {
        tc::raise(PyExc_NotImplementedError, "get_default_config_dir");
    }, "The folder that holds the default settings file.");
    c.abstract_method("get_conf_file_name", {}, [](tc::Args&) -> py::object {
        tc::raise(PyExc_NotImplementedError, "get_conf_file_name");
    }, "The settings file name.");

    c.method("get_default_config_file_path", {}, [](tc::Args& a) -> py::object {
        return join(a[0].attr("get_default_config_dir")(), a[0].attr("get_conf_file_name")());
    }, "Path of the default settings file (touches no file).");

    c.method("get_config_dir", {}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        py::object home = os_path().attr("expanduser")("~");
        py::object dir = join(home, self.attr("CONFIG_DIR"));
        // An existing folder is returned as it is: its permissions are not changed and missing
        // sub-folders are not added here.
        if (!tc::path_exists(dir)) {
            py::object os = os_mod();
            os.attr("makedirs")(dir, py::arg("mode") = 0700, py::arg("exist_ok") = true);
            // The mode given to makedirs is reduced by the process umask; chmod then sets exactly
            // 0700.
            os.attr("chmod")(dir, 0700);
            for (const char* sub : {"LOG_DIR", "INSTANCES_DIR", "KEY_PAIRS_DIR"}) {
                os.attr("makedirs")(join(dir, self.attr(sub)), py::arg("exist_ok") = true);
            }
            py::object helper = tc::lookup("tarvenacore.util", "OSHelper");
            if (tc::truthy(helper.attr("is_windows")())) helper.attr("make_windows_file_hidden")(dir);
        }
        return dir;
    }, "The settings folder ~/.tarvena, created (owner-only) with its sub-folders when missing.");

    // Builds one method for each sub-folder. The returned function copies the pointer to the
    // attribute name, which stays valid because the callers pass string literals. The sub-folder
    // is created on demand when the settings folder existed without it.
    auto sub_dir = [](const char* attr) {
        return [attr](tc::Args& a) -> py::object {
            py::object dir = join(a[0].attr("get_config_dir")(), a[0].attr(attr));
            if (!tc::path_exists(dir)) os_mod().attr("makedirs")(dir, py::arg("exist_ok") = true);
            return dir;
        };
    };
    c.method("get_instances_dir", {}, sub_dir("INSTANCES_DIR"), "The instances sub-folder, created when missing.");
    c.method("get_key_pairs_dir", {}, sub_dir("KEY_PAIRS_DIR"), "The key_pairs sub-folder, created when missing.");

    c.method("get_config_file_path", {}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        py::object path = join(self.attr("get_config_dir")(), self.attr("get_conf_file_name")());
        if (!tc::path_exists(path)) {
            // The default file is copied byte for byte, which keeps its comments; text written by
            // the parser would not contain them.
            std::string data(tc::read_binary_file(self.attr("get_default_config_file_path")()));
            std::string target = tc::fs_encode(path);
            int err;
            {
                // The path is encoded and the data is read before the lock is released, because no
                // Python object may be used without it. The error number is kept in a plain int
                // and raised once the lock is held again.
                py::gil_scoped_release nogil;
                err = tc::atomic_write(target, data, true);
            }
            if (err) tc::raise_errno(err, path);
        }
        return path;
    }, "Path of the user settings file, copied (owner-only) from the default file when missing.");

    c.method("_save", {}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        py::object unreadable = unreadable_file(self);
        if (!unreadable.is_none()) {
            tc::raise_object(tc::module("builtins").attr("PermissionError")(
                cat({py::str("Settings file "), unreadable,
                     py::str(" could not be read when the settings were loaded; it is not overwritten. "
                             "Repair or remove it and start again.")})));
        }
        // Held until the method returns, so rendering and writing form one step. Otherwise a
        // thread with an older rendering could write after one with a newer rendering and undo its
        // change.
        tc::TimedLock lock(self.attr("write_lock"), "");
        py::object path = self.attr("get_config_file_path")();
        py::object sio = tc::module("io").attr("StringIO")();
        {
            // The guard covers only the rendering into memory. Other threads can change settings
            // again while the file is being written.
            ConfigGuard guard;
            self.attr("config").attr("write")(sio);
        }
        std::string data(tc::utf8(sio.attr("getvalue")()));
        // Links are resolved first, so a settings file that is a symbolic link is written at the
        // place it points to.
        std::string target = tc::fs_encode(os_path().attr("realpath")(path));
        int err;
        {
            py::gil_scoped_release nogil;
            err = tc::atomic_write(target, data, false);
        }
        if (err) tc::raise_errno(err, path);
        return py::none();
    }, "Write all user settings to the user settings file (owner-only, atomically) under\n"
       "the write lock; TimeoutError when the lock is not taken within 3 seconds.");

    c.staticmethod("_convert_key_value", {"key_value", "key_type"}, [](tc::Args& a) -> py::object {
        return convert_value(a[0], a[1]);
    }, "Convert a settings text to str, int, float or bool ('true' after trim and lower-case).");

    // key_type is str when not given (the signature shows None: a class cannot
    // stand in a text signature)
    c.method("_get", {"section", "key", tc::opt("key_type")},
             [](tc::Args& a) -> py::object {
                 // Position 0 is self, so the key type is argument 3. Further positional arguments
                 // arrive in varargs and serve as the validation rules.
                 py::object key_type = a.given(3) ? py::reinterpret_borrow<py::object>(a[3]) : type_obj(&PyUnicode_Type);
                 return typed_get(a[0], a[1], a[2], key_type, a.varargs);
             },
             "Read one key as `key_type`, filling it from the default settings when missing and\n"
             "falling back to the default when it does not convert or breaks a rule. Each rule\n"
             "is a pair (test, message).",
             tc::VAR_ARGS);

    // With the format "item{}" and the keys item0, item1 and item3 the result holds the first two
    // values; the gap at 2 ends the search. If item0 is missing, the list is empty.
    c.staticmethod("_get_list", {"section_dict", "key_format"}, [](tc::Args& a) -> py::object {
        py::list out;
        py::object fmt = py::reinterpret_borrow<py::object>(a[1]);
        py::object d = py::reinterpret_borrow<py::object>(a[0]);
        for (long i = 0;; ++i) {
            py::object k = fmt.attr("format")(i);
            if (!d.contains(k)) break;
            out.append(d[k]);
        }
        return out;
    }, "The values of the keys key_format.format(0), (1), ... up to the first missing one.");

    c.method("_get_section_list", {"section_prefix", tc::opt("type_dict")}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        tc::check_str(a[1], "section_prefix");
        tc::check_dict(a[2], "type_dict", true);
        py::object config = self.attr("config");
        py::list records;
        {
            // The guard is held while the records are copied. Conversion and its warnings work on
            // the copies after it has been released.
            ConfigGuard guard;
            for (py::handle name : config.attr("sections")()) {
                // Any name that begins with the prefix matches, whatever follows it: "host" finds
                // "host0" and "host10", but also "hosts".
                if (!tc::truthy(name.attr("startswith")(a[1]))) continue;
                records.append(section_entries(config, name));
            }
        }
        if (!a[2].is_none()) {
            py::dict types = py::reinterpret_borrow<py::dict>(a[2]);
            for (py::handle rec : records) {
                py::dict record = py::reinterpret_borrow<py::dict>(rec);
                for (auto item : types) {
                    // The record's keys have the form the parser gave them, lower case by default,
                    // so a type for "Port" would not be applied to "port". A type without a
                    // matching key is skipped.
                    if (!record.contains(item.first)) continue;
                    py::object text = record[item.first];
                    try {
                        // When a value does not convert, the record keeps its text and the
                        // remaining values are still processed.
                        record[item.first] = convert_value(text, item.second);
                    } catch (py::error_already_set& e) {
                        if (tc::must_propagate(e)) throw;
                        tc::HandledScope scope(e);
                        log_to(self, "warning",
                               cat({py::str("Unable to convert "), text, py::str(" to type :"), item.second}), true);
                    }
                }
            }
        }
        return records;
    }, "The sections whose names start with the prefix, in file order, as dictionaries.");

    // Works in two passes. The first checks all records and prepares their texts without touching
    // the settings, so a bad record leaves the old sections in place. The second replaces the
    // sections under the guard, followed by one save.
    c.method("_save_section_list", {"section_prefix", "value"}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        tc::check_str(a[1], "section_prefix");
        tc::check_list(a[2], "value");
        py::object config = self.attr("config");
        // Check the whole list before the old run is touched.
        py::object scratch = (*g_parser_cls)();
        py::list prepared;
        long index = 0;
        for (py::handle rec : a[2]) {
            std::string where = "Record " + std::to_string(index) + " of '" + std::string(tc::utf8(a[1])) + "'";
            if (!PyDict_Check(rec.ptr())) tc::raise(PyExc_TypeError, where + " must be a dictionary");
            py::str section = cat({a[1], py::str(std::to_string(index))});  // its section to be
            scratch.attr("add_section")(section);
            py::set seen;
            py::list entries;
            for (auto item : py::reinterpret_borrow<py::dict>(rec)) {
                if (!PyUnicode_Check(item.first.ptr())) tc::raise(PyExc_TypeError, where + ": keys must be text");
                std::string k(tc::utf8(item.first));
                // A None would otherwise be turned into text like any other value, so it is
                // refused.
                if (item.second.is_none()) tc::raise(PyExc_ValueError, where + ": key '" + k + "' has no value");
                // Keys are compared in the form the real parser stores them. "Port" and "port"
                // both become "port", and the second would silently overwrite the first.
                py::object lk = config.attr("optionxform")(item.first);
                if (seen.contains(lk)) {
                    tc::raise(PyExc_ValueError, where + ": key '" + k + "' occurs twice (keys ignore case)");
                }
                seen.add(lk);
                py::str text = tc::to_text(item.second);
                // Setting the text in the scratch parser runs the interpolation's own check, so a
                // stray '%' is found here and not halfway through the replacement.
                set_option(scratch, section, item.first, text);
                entries.append(py::make_tuple(item.first, text));
            }
            prepared.append(entries);
            ++index;
        }
        {
            ConfigGuard guard;
            // sections() returns a new list, so sections can be removed while looping over it.
            for (py::handle name : config.attr("sections")()) {
                // The same prefix match as in _get_section_list, so the prefix must not begin the
                // name of an unrelated section, which would be removed too.
                if (tc::truthy(name.attr("startswith")(a[1]))) config.attr("remove_section")(name);
            }
            index = 0;
            for (py::handle entries : prepared) {
                // Numbering restarts at 0. If "host" had four sections and two records are given,
                // host0 and host1 are written and none of the old four remains; an empty list
                // removes them all.
                py::str name = cat({a[1], py::str(std::to_string(index++))});
                config.attr("add_section")(name);
                for (py::handle kv : entries) config.attr("set")(name, kv[py::int_(0)], kv[py::int_(1)]);
            }
        }
        // Called after the guard is released, in keeping with the lock order of _save. If the save
        // raises, the new sections remain in memory.
        self.attr("_save")();
        return py::none();
    }, "Replace the sections that start with the prefix by one numbered section per record\n"
       "(prefix + 0, 1, ...) and save once.");

    c.method("_save_value", {"section", "key", "value"}, [](tc::Args& a) -> py::object {
        tc::check_str(a[1], "section");
        tc::check_str(a[2], "key");
        tc::check_str(a[3], "value");
        {
            // Adding the section and setting the key happen under one guard, so a save in another
            // thread does not render the new section without its key.
            ConfigGuard guard;
            py::object config = a[0].attr("config");
            ensure_section(config, a[1]);
            set_option(config, a[1], a[2], a[3]);
        }
        // Calls _save directly, so an unreadable user file gives PermissionError here, although
        // the new value is already in memory.
        a[0].attr("_save")();
        return py::none();
    }, "Set one key (adding its section when missing) and save.");

    c.build();
}

}  // namespace basesettings
