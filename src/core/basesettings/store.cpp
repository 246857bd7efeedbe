// The settings held in memory: lookups and changes of a store's INI
// documents, and what the written file can hold.
#include "basesettings.hpp"

#include <string>

namespace basesettings {
namespace {

py::object* g_config_mutex = nullptr;  // threading.RLock, see ConfigGuard
py::object* g_parser_cls = nullptr;    // configparser.ConfigParser
py::object* g_interp_cls = nullptr;    // configparser.BasicInterpolation
py::object* g_parser_error = nullptr;  // configparser.Error
py::object* g_interp_error = nullptr;  // configparser.InterpolationError
py::object* g_document_cls = nullptr;  // the store's own settings class (see register_settings_document)

std::string text_of(py::handle v) { return std::string(tc::utf8(tc::to_text(v))); }

bool holds_char(py::handle text, Py_UCS4 wanted) {
    return PyUnicode_FindChar(text.ptr(), wanted, 0, tc::chars(text).length, 1) != -1;
}

}  // namespace

py::str cat(std::initializer_list<py::handle> parts) {
    py::list l;
    for (py::handle p : parts) l.append(tc::to_text(p));
    return py::str("").attr("join")(l);
}

void init_store() {
    py::object cp = tc::module("configparser");
    g_parser_cls = new py::object(cp.attr("ConfigParser"));
    g_interp_cls = new py::object(cp.attr("BasicInterpolation"));
    g_parser_error = new py::object(cp.attr("Error"));
    g_interp_error = new py::object(cp.attr("InterpolationError"));
    g_config_mutex = new py::object(tc::module("threading").attr("RLock")());
}

py::object new_parser() { return (*g_parser_cls)(); }

py::object parser_class() { return *g_parser_cls; }

void set_document_class(py::handle cls) { g_document_cls = new py::object(py::reinterpret_borrow<py::object>(cls)); }

void add_section_raw(py::handle document, py::handle section) {
    g_parser_cls->attr("add_section")(document, section);
}

void remove_section_raw(py::handle document, py::handle section) {
    g_parser_cls->attr("remove_section")(document, section);
}

py::dict sections_of(py::handle parser) { return py::reinterpret_borrow<py::dict>(parser.attr("_sections")); }
py::dict defaults_of(py::handle parser) { return py::reinterpret_borrow<py::dict>(parser.attr("_defaults")); }

void renew_config_mutex() { *g_config_mutex = tc::module("threading").attr("RLock")(); }

bool is_reader_error(py::error_already_set& e) { return e.matches(*g_parser_error); }

bool is_interpolation_error(py::error_already_set& e) { return e.matches(*g_interp_error); }

ConfigGuard::ConfigGuard() : lock_(*g_config_mutex) { lock_.attr("acquire")(); }

ConfigGuard::~ConfigGuard() {
    tc::cleanup_python([&] {
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (!r) PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(r);
    });
}

// The reader's interpolation errors quote the value, which may be a secret (a
// password, a key, a token): the same kind of error is raised again, naming
// only the section and the key.
void raise_unquoted_interpolation(py::error_already_set& e) {
    py::object err = e.value();
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(err));
    py::object option = py::getattr(err, "option", py::none());
    py::object section = py::getattr(err, "section", py::none());
    py::str msg("The value of [" + text_of(section) + "] " + text_of(option) +
                " cannot be interpolated: it holds a '%' that is not part of '%%' or of a "
                "reference '%(name)s' to a key that exists (value not shown)");
    py::object unquoted = cls.attr("__new__")(cls, option, section, msg);
    g_interp_error->attr("__init__")(unquoted, option, section, msg);
    tc::raise_object(unquoted);
}

// For the plain ConfigParser the stored text is taken straight from the
// parser's tables when no interpolation can apply (no '%'); every other case
// goes through the parser's own mapping access, which gives the same text or
// the KeyError. Texts this store writes always interpolate (every '%' of a
// user's text is doubled); a value of a file written otherwise that does not
// (a '%' of its own, a reference to no key) is read as it stands.
py::object lookup_text(py::handle config, py::handle section, py::handle key) {
    PyObject* cfg = config.ptr();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(cfg));
    bool own_kind = type == g_parser_cls->ptr() || (g_document_cls && type == g_document_cls->ptr());
    if (own_kind && PyUnicode_CheckExact(section.ptr()) &&
        PyUnicode_CheckExact(key.ptr())) {
        PyObject** dictptr = _PyObject_GetDictPtr(cfg);
        PyObject* inst = dictptr ? *dictptr : nullptr;
        if (inst) {
            PyObject* sections = PyDict_GetItemString(inst, "_sections");
            PyObject* interp = PyDict_GetItemString(inst, "_interpolation");
            PyObject* defname = PyDict_GetItemString(inst, "default_section");
            bool plain = sections && PyDict_CheckExact(sections) && interp &&
                         reinterpret_cast<PyObject*>(Py_TYPE(interp)) == g_interp_cls->ptr() &&
                         PyDict_GetItemString(inst, "optionxform") == nullptr && defname &&
                         PyUnicode_Check(defname) && PyUnicode_Compare(defname, section.ptr()) != 0;
            if (plain) {
                PyObject* sect = PyDict_GetItemWithError(sections, section.ptr());
                if (!sect && PyErr_Occurred()) throw py::error_already_set();
                if (sect && PyDict_Check(sect)) {
                    py::str lkey = tc::lower(key);
                    PyObject* v = PyDict_GetItemWithError(sect, lkey.ptr());
                    if (!v && PyErr_Occurred()) throw py::error_already_set();
                    if (v && PyUnicode_CheckExact(v) && !holds_char(v, '%')) {
                        return py::reinterpret_borrow<py::object>(v);
                    }
                }
            }
        }
    }
    py::object proxy = py::reinterpret_borrow<py::object>(config)[section];
    try {
        return proxy[key];
    } catch (py::error_already_set& e) {
        if (!e.matches(*g_interp_error)) throw;
        return raw_text(config, section, key);
    }
}

// The reader reads the file by lines (a carriage return ends a line too), an
// entry ends its key at the first '=' or ':', a line that starts with '[' and
// holds a ']' is a section header, a line that starts with a blank continues
// the value above, one whose first non-blank is '#' or ';' is a comment, and a
// key loses the blanks at its end. A name with one of these, or an empty one,
// would be written into a file that no longer reads back (or, with a lone
// surrogate, not written at all).
void check_name(py::handle name, const char* what, py::handle section) {
    PyObject* n = name.ptr();
    if (!PyUnicode_Check(n)) return;  // the reader refuses it with its own TypeError
    Py_ssize_t len = tc::chars(n).length;
    bool bad = len == 0;
    for (Py_UCS4 c : {U'\n', U'\r', U'=', U':', U'[', U']'}) bad = bad || holds_char(name, c);
    if (!bad) {
        Py_UCS4 first = tc::chars(n).at(0), last = tc::chars(n).at(len - 1);
        bad = first == '#' || first == ';' || Py_UNICODE_ISSPACE(first) || Py_UNICODE_ISSPACE(last);
    }
    if (!bad && !PyUnicode_AsUTF8AndSize(n, nullptr)) {
        PyErr_Clear();
        bad = true;
    }
    if (bad) {
        std::string where = section ? " of section [" + text_of(section) + "]" : "";
        tc::raise(PyExc_ValueError, std::string(what) + " " + std::string(tc::utf8(py::repr(name))) + where +
                                        " cannot be stored: a settings name may not be empty, have blanks at "
                                        "either end, start with '#' or ';', or hold a line break, '=', ':', '[', "
                                        "']' or a lone surrogate");
    }
}

py::object stored_form(py::handle text) {
    if (!PyUnicode_Check(text.ptr()) || !holds_char(text, '%')) return py::reinterpret_borrow<py::object>(text);
    return text.attr("replace")("%", "%%");
}

py::object raw_text(py::handle config, py::handle section, py::handle key) {
    return config.attr("get")(section, key, py::arg("raw") = true);
}

void check_value(py::handle section, py::handle key, py::handle text) {
    PyObject* t = text.ptr();
    if (!PyUnicode_Check(t)) return;  // the reader refuses it with its own TypeError
    auto refuse = [&](const char* why) {
        tc::raise(PyExc_ValueError, "The value of [" + text_of(section) + "] " + text_of(key) + " " + why);
    };
    // the writer indents the lines after a line feed, but not after a carriage return
    if (holds_char(text, '\r')) refuse("holds a carriage return, which the settings file cannot hold");
    if (!PyUnicode_AsUTF8AndSize(t, nullptr)) {
        PyErr_Clear();
        refuse("holds a lone surrogate, which the settings file cannot hold");
    }
    // the reader strips every line of a value, takes a continuation line that
    // starts with '#' or ';' for a comment and drops the empty lines at its end
    Py_ssize_t n = tc::chars(t).length;
    if (n == 0) return;
    bool ends_blank = Py_UNICODE_ISSPACE(tc::chars(t).at(0)) || Py_UNICODE_ISSPACE(tc::chars(t).at(n - 1));
    if (!ends_blank && !holds_char(text, '\n')) return;
    py::list lines = text.attr("split")("\n");
    for (size_t i = 0; i < lines.size(); ++i) {
        py::object line = lines[i];
        if (!line.equal(line.attr("strip")())) {
            refuse("has blanks at the start or end of a line, which the settings file would not read back");
        }
        if (i > 0 && tc::truthy(line.attr("startswith")(py::make_tuple("#", ";")))) {
            refuse("has a line starting with '#' or ';', which the settings file would read as a comment");
        }
    }
    if (lines.size() > 1 && py::len(lines[lines.size() - 1]) == 0) {
        refuse("ends with a line break, which the settings file would not read back");
    }
}

void set_option(py::handle config, py::handle section, py::handle key, py::handle text) {
    check_name(key, "Key", section);
    check_value(section, key, text);
    try {
        g_parser_cls->attr("set")(config, section, key, stored_form(text));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        // the reader's own message quotes the value, which may be a secret
        tc::raise(PyExc_ValueError, "The value of [" + text_of(section) + "] " + text_of(key) +
                                        " holds a '%' that is not part of '%%' or '%(name)s'");
    }
}

void ensure_section(py::handle config, py::handle section) {
    if (tc::truthy(config.attr("has_section")(section))) return;
    check_name(section, "Section name");
    add_section_raw(config, section);
}

void put_option(py::handle config, py::handle section, py::handle key, py::handle text) {
    ensure_section(config, section);
    set_option(config, section, key, text);
}

py::dict section_entries(py::handle config, py::handle name) {
    py::object proxy = py::reinterpret_borrow<py::object>(config)[name];
    py::dict out;
    for (py::handle key : proxy) out[key] = lookup_text(config, name, key);
    return out;
}

}  // namespace basesettings
