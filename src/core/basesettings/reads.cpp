// Typed reads of ConfBase: conversion of settings texts, `_get` with its
// default fill, conversion fallback and validation rules, and `_get_list`.
#include "basesettings.hpp"

#include <string>

namespace basesettings {
namespace {

py::object logger_of(py::handle self) { return self.attr("logger"); }

// A section or key absent from the defaults raises here; fill_from_default logs that and passes it
// on.
py::object default_text(py::handle self, py::handle section, py::handle key) {
    py::object proxy = self.attr("default_config")[section];
    return proxy[key];
}

// A rule is a pair such as (test for x > 0, "must be positive"). The message is handed out whether
// or not the test passes, so callers use it only after a false result. A test that raises throws
// from here: passes counts that as a failure, validated lets it go to the caller.
bool rule_passes(py::handle rule, py::handle value, py::object* message) {
    // PySequence_Tuple returns a new reference, so it is taken over by steal; a list of two items
    // is therefore accepted as well.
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

// A default text taken for a missing value: saved into the user file where
// the file still lacks one, or, when that file could not be read at
// construction, kept in memory alone.
void store_default(py::handle self, py::handle section, py::handle key, py::handle text) {
    if (unreadable_file(self).is_none()) {
        // The parameters are handles that own nothing. The callback captures owning references by
        // value, so it does not depend on the caller's.
        py::object s = py::reinterpret_borrow<py::object>(section), k = py::reinterpret_borrow<py::object>(key),
                   t = py::reinterpret_borrow<py::object>(text);
        save_change(self, [s, k, t](py::handle document) {
            // The test looks at the document handed to the callback, not at the settings in
            // memory, so a value already present there is kept.
            if (tc::truthy(document.attr("has_option")(s, k))) return;
            put_option(document, s, k, t);
        });
        return;
    }
    set_in_memory(self, section, key, text);
}

// Whether `text` converts to `key_type` and passes every rule.
bool passes(py::handle text, py::handle key_type, py::handle rules) {
    try {
        // A text that fails to convert counts as breaking the rules, through the catch below.
        py::object value = convert_value(text, key_type);
        py::object unused;
        for (py::handle rule : rules) {
            if (!rule_passes(rule, value, &unused)) return false;
        }
        return true;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return false;
    }
}

// A value that breaks a rule: the default saved in its place, judged against
// the file as it stands (another process may have put a good value there
// meanwhile, which is kept), or kept in memory alone as above.
void store_default_for_bad(py::handle self, py::handle section, py::handle key, py::handle key_type,
                           py::handle rules, py::handle text) {
    if (unreadable_file(self).is_none()) {
        py::object s = py::reinterpret_borrow<py::object>(section), k = py::reinterpret_borrow<py::object>(key),
                   t = py::reinterpret_borrow<py::object>(text), type = py::reinterpret_borrow<py::object>(key_type),
                   r = py::reinterpret_borrow<py::object>(rules);
        save_change(self, [s, k, t, type, r](py::handle document) {
            // The file's own value stays only if it converts and passes the whole set of rules,
            // not just the one that failed for the value in memory.
            if (tc::truthy(document.attr("has_option")(s, k)) && passes(lookup_text(document, s, k), type, r)) return;
            put_option(document, s, k, t);
        });
        return;
    }
    set_in_memory(self, section, key, text);
}

// A key missing from the user settings: the default text, stored in the user
// settings (section added when missing) and saved.
py::object fill_from_default(py::handle self, py::handle section, py::handle key) {
    try {
        py::object def = default_text(self, section, key);
        tc::log(logger_of(self), "debug",
                cat({py::str("["), section, py::str("]["), key, py::str("] was not found in "),
                     self.attr("get_conf_file_name")(), py::str(" file, using default value = "), def}));
        // Reading a missing key can therefore write to the user file. The next read is then served
        // from the stored text.
        store_default(self, section, key, def);
        return def;
    } catch (py::error_already_set& e) {
        if (!tc::must_propagate(e)) {
            tc::log(logger_of(self), "debug",
                    cat({py::str("Could not find default value for ["), section, py::str("]["), key, py::str("]")}));
        }
        throw;
    }
}

// A text that does not convert: the converted default, kept in memory only.
py::object converted_default(py::handle self, py::handle section, py::handle key,
                             py::handle key_type, py::handle text, py::handle error) {
    // For an int key holding "abc" with default "30", the caller gets 30 and memory holds "30",
    // while the file keeps "abc". If the default does not convert either, that error goes to the
    // caller.
    py::object def = default_text(self, section, key);
    tc::log(logger_of(self), "warning",
            cat({py::str("Configuration error occurred while reading ["), section, py::str("] "), key,
                 py::str(" = "), text, py::str(" from "), self.attr("get_conf_file_name")(),
                 py::str(". Type needs to be "), key_type, py::str(". \nUsing default value "), def,
                 py::str(". \nError msg: "), error}));
    py::object value = convert_value(def, key_type);
    set_in_memory(self, section, key, tc::to_text(value));
    return value;
}

// The first rule that `value` breaks replaces it by the default, which is
// stored and saved (or raised about while raise_validation_error is set).
py::object validated(py::handle self, py::handle section, py::handle key,
                     py::handle key_type, py::object value, py::handle rules) {
    // Rules run in order and the first failure decides. With a rule x > 0, a value of -5 and a
    // default of "10", the result is 10 and the remaining rules are not run.
    for (py::handle rule : rules) {
        py::object message;
        if (rule_passes(rule, value, &message)) continue;
        py::str msg5 = cat({py::str("["), section, py::str("] "), key, py::str(" value "), value,
                            py::str(" is not valid. "), message});
        py::object def = convert_value(default_text(self, section, key), key_type);
        py::object unused;
        // The default must pass the rule that was broken, or a bad value would be replaced by
        // another bad one.
        if (!rule_passes(rule, def, &unused)) {
            std::string msg6 = "Default configuration value fails validation: " + std::string(tc::utf8(msg5)) +
                               ". \nPlease re-install Tarvena AI to ensure configuration file integrity";
            tc::host_assert(false, msg6.c_str());
        }
        tc::log(logger_of(self), "warning", msg5);
        // Set in both outcomes, so the reason can be read later even when the default is returned
        // without an exception.
        self.attr("validation_error") = message;
        if (tc::truthy(self.attr("raise_validation_error"))) {
            set_in_memory(self, section, key, tc::to_text(def));
            // The flag works once: it has to be cleared before the raise, which leaves the
            // function, so that later reads fall back to the default again. On this path the
            // default goes to memory and the file is not changed.
            self.attr("raise_validation_error") = false;
            tc::raise_object(tc::lookup("builtins", "ValueError")(message));
        }
        store_default_for_bad(self, section, key, key_type, rules, tc::to_text(def));
        return def;
    }
    return value;
}

py::object convert_key_value(py::handle key_value, py::handle key_type) { return convert_value(key_value, key_type); }

// key_type is str when not given (the signature shows None: a class cannot
// stand in a text signature)
py::object get(py::handle self, py::handle section, py::handle key, py::handle key_type, const tc::Args& a) {
    // Tests whether the argument was passed, not whether it is None: an explicit None goes on to
    // convert_value, which refuses it.
    py::object type = a.given("key_type") ? py::reinterpret_borrow<py::object>(key_type) : type_obj(&PyUnicode_Type);
    return typed_get(self, section, key, type, a.varargs);
}

// With "node_{}" and the keys node_0, node_1 and node_3, the result holds two values, because the
// gap at 2 ends the loop. The format needs a placeholder, since a missing key is the only way out.
py::object get_list(py::handle section_dict, py::handle key_format) {
    py::list out;
    py::object d = py::reinterpret_borrow<py::object>(section_dict);
    for (long i = 0;; ++i) {
        py::object k = key_format.attr("format")(i);
        if (!d.contains(k)) break;
        out.append(d[k]);
    }
    return out;
}

}  // namespace

py::object type_obj(PyTypeObject* t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)); }

// Types are compared by identity, so only str, int, float and bool themselves are accepted, not
// their subclasses. Text is returned unchanged; a number that does not parse, such as "1.5" for
// int, raises, and typed_get answers that with the default.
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
        // Conversion to bool does not fail on unknown words: " TRUE " gives true, while "yes", "1"
        // and an empty text give false without falling back to the default.
        py::object text = tc::lower(tc::to_text(value)).attr("strip")();
        return py::bool_(tc::text_equal(text, py::str("true")));
    }
    tc::raise(PyExc_SystemError, "Unsupported key_type: " + std::string(tc::utf8(tc::to_text(key_type))));
}

// Works in three steps: find the text or fill it from the defaults, convert it or take the
// converted default, then apply the rules. Each step has its own fallback, so a missing key, a
// wrong type and a broken rule are handled apart.
py::object typed_get(py::handle self, py::handle section, py::handle key, py::handle key_type,
                     py::handle rules) {
    py::object config = self.attr("config");
    py::object text;
    try {
        text = lookup_text(config, section, key);
    } catch (py::error_already_set& e) {
        // Only KeyError means the key is missing and lets the default in. Other errors are passed
        // on, with interpolation errors raised anew through raise_unquoted_interpolation.
        if (!e.matches(PyExc_KeyError)) {
            if (!tc::must_propagate(e)) {
                tc::log(logger_of(self), "debug",
                        cat({py::str("["), section, py::str("]["), key, py::str("] could not be read")}));
                if (is_interpolation_error(e)) raise_unquoted_interpolation(e);
            }
            throw;
        }
    }
    if (!text) text = fill_from_default(self, section, key);

    py::object value;
    py::object conversion_error;
    try {
        value = convert_value(text, key_type);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        // The message is kept as text beyond the catch block; that it is set is the sign below
        // that value was not.
        conversion_error = tc::to_text(e.value());
    }
    if (conversion_error) value = converted_default(self, section, key, key_type, text, conversion_error);

    // A default taken in the steps above is checked here too, just like a value from the file.
    if (rules && !rules.is_none()) return validated(self, section, key, key_type, value, rules);
    return value;
}

py::object read_setting(py::handle self, const char* section, const char* key, PyTypeObject* key_type,
                        py::handle rules) {
    py::tuple head = py::make_tuple(py::str(section), py::str(key), type_obj(key_type));
    // Rules follow the three fixed arguments as further positional ones, so two rules make a call
    // with five. They must arrive as a tuple, since they are joined to head as one.
    py::object args = rules ? py::object(head + py::reinterpret_borrow<py::tuple>(rules)) : py::object(head);
    // Going through the _get attribute instead of calling typed_get lets a Python subclass that
    // overrides _get take effect here as well.
    PyObject* r = PyObject_CallObject(self.attr("_get").ptr(), args.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The fallback is the last resort: a missing key first gets its default from the settings, and
// only an error that _get still raises leads here.
py::object read_or(py::handle self, const char* section, const char* key, PyTypeObject* key_type,
                   py::object fallback) {
    try {
        return read_setting(self, section, key, key_type);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return fallback;
    }
}

void add_typed_reads(tc::ClassBuilder& c) {
    c.staticmethod("_convert_key_value", {"key_value", "key_type"}, convert_key_value,
                   "Convert a settings text to str, int, float or bool ('true' after trim and lower-case).");
    // VAR_ARGS collects the arguments after key_type, which get passes to typed_get as the rules.
    c.method("_get", {"section", "key", tc::opt("key_type")}, get,
             "Read one key as `key_type`, filling it from the default settings when missing and\n"
             "falling back to the default when it does not convert or breaks a rule. Each rule\n"
             "is a pair (test, message).",
             tc::VAR_ARGS);
    c.staticmethod("_get_list", {"section_dict", "key_format"}, get_list,
                   "The values of the keys key_format.format(0), (1), ... up to the first missing one.");
}

}  // namespace basesettings
