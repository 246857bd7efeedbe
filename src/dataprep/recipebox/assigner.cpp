// The parameter assignment text: the keyword arguments of a snippet call,
// one line per entry, written from a step's parameter values. This is the
// only place where parameter values become source text, so every value comes
// out as an inert literal or is refused:
//  - a key must be an identifier that is not a reserved word (and that the
//    parser keeps as written);
//  - a value of an "int", "float" or "bool" parameter is written bare only
//    when its text is a number or True, False or None, and reads back as a
//    literal;
//  - every other value is a quoted text literal that reads back as exactly
//    the value's text.
#include "recipebox.hpp"

namespace recipebox {
namespace {

bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// The value's text as an exact str: a str subclass's own methods (__eq__,
// __repr__, isidentifier, ...) never take part in the checks below.
py::str exact_text(py::handle v) {
    py::str text = tc::to_text(v);
    if (PyUnicode_CheckExact(text.ptr())) return text;
    PyObject* copy = PyUnicode_FromObject(text.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(copy);
}

// An optional sign, digits with at most one decimal point (and at least one
// digit), an optional exponent; or True, False, None. ASCII only.
bool plain_grammar(py::handle text) {
    const Py_ssize_t n = tc::chars(text).length;
    const int kind = tc::chars(text).kind;
    const void* data = tc::chars(text).data;
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return PyUnicode_READ(kind, data, i); };
    for (const char* word : {"True", "False", "None"}) {
        if (PyUnicode_CompareWithASCIIString(text.ptr(), word) == 0) return true;
    }
    Py_ssize_t i = 0;
    if (i < n && (at(i) == '+' || at(i) == '-')) ++i;
    Py_ssize_t digits = 0;
    bool point = false;
    for (; i < n; ++i) {
        if (is_digit(at(i))) {
            ++digits;
        } else if (at(i) == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    if (i < n && (at(i) == 'e' || at(i) == 'E')) {
        ++i;
        if (i < n && (at(i) == '+' || at(i) == '-')) ++i;
        Py_ssize_t exp_digits = 0;
        for (; i < n && is_digit(at(i)); ++i) ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == n;
}

// Whether `source` reads back, as a literal, to a value equal to `expected`
// (any value when `expected` is null).
bool reads_back(const py::object& source, const py::object* expected) {
    try {
        py::object value = tc::literal_python(source);
        return expected == nullptr ||
               (PyUnicode_CheckExact(value.ptr()) && PyUnicode_Compare(value.ptr(), expected->ptr()) == 0);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return false;
    }
}

// `param` names the parameter in the refusal (null: none known).
py::object plain_form(py::handle value, py::handle param) {
    py::str text = exact_text(value);
    if (!plain_grammar(text) || !reads_back(text, nullptr)) {
        py::str msg = param ? py::str("Value {!r} of parameter {!r} cannot be passed as a plain literal (its text is {!r})")
                                  .format(value, param, text)
                            : py::str("Value {!r} cannot be passed as a plain literal (its text is {!r})").format(value, text);
        tc::raise_object(py::handle(PyExc_ValueError)(msg));
    }
    return text;
}

py::object quoted_form(py::handle value) {
    py::str text = exact_text(value);
    const Py_ssize_t n = tc::chars(text).length;
    const int kind = tc::chars(text).kind;
    const void* data = tc::chars(text).data;
    std::u32string out;
    out.reserve(static_cast<size_t>(n) + 2);
    out.push_back(U'\'');
    static const char kHex[] = "0123456789abcdef";
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        switch (c) {
            case '\\': out += U"\\\\"; break;
            case '\'': out += U"\\'"; break;
            case '\n': out += U"\\n"; break;
            case '\r': out += U"\\r"; break;
            case '\t': out += U"\\t"; break;
            default:
                if (c < 32 || c == 127) {
                    out += U"\\x";
                    out.push_back(static_cast<char32_t>(kHex[c >> 4]));
                    out.push_back(static_cast<char32_t>(kHex[c & 15]));
                } else {
                    out.push_back(static_cast<char32_t>(c));
                }
        }
    }
    out.push_back(U'\'');
    py::object quoted = py::reinterpret_steal<py::object>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
    if (!quoted) throw py::error_already_set();
    // Text the quoting above cannot carry (lone surrogates, for one) is
    // written in the host's own literal form, which always reads back.
    if (!reads_back(quoted, &text)) return py::repr(text);
    return quoted;
}

bool is_plain_type(py::handle param_type) {
    if (param_type.is_none() || slen(param_type) == 0) return false;
    py::object types = module_class("SnippetParamTypes");
    for (const char* member : {"INT", "FLOAT", "BOOL"}) {
        if (py::reinterpret_borrow<py::object>(param_type).equal(types.attr(member))) return true;
    }
    return false;
}

// A key must be an identifier the parser keeps as it is, and no reserved word.
// Returns the key as an exact str, the form that is written.
py::str checked_key(py::handle key) {
    if (PyUnicode_Check(key.ptr())) {
        py::str name = exact_text(key);
        if (PyUnicode_IsIdentifier(name.ptr()) == 1 && !tc::truthy(tc::lookup("keyword", "iskeyword")(name))) {
            py::object normal = tc::lookup("unicodedata", "normalize")("NFKC", name);
            if (PyUnicode_CheckExact(normal.ptr()) && PyUnicode_Compare(normal.ptr(), name.ptr()) == 0) return name;
        }
    }
    tc::raise_object(py::handle(PyExc_ValueError)(
        py::str("Parameter name {!r} is not a valid identifier").format(key)));
}

py::object value_part(py::handle param_type, py::handle value, py::handle param) {
    return is_plain_type(param_type) ? plain_form(value, param) : quoted_form(value);
}

}  // namespace

py::object get_val_assignment_str(py::handle param_type, py::handle value) {
    return value_part(param_type, value, py::handle());
}

py::object get_snippet_params_assigner(py::handle params_dict, py::handle snippet_meta, py::handle indent_count,
                                       py::handle space_around_equals, py::handle add_comma_to_end) {
    py::object indent = py::str("");
    if (py::reinterpret_borrow<py::object>(indent_count) > py::int_(0)) {
        indent = py::str(" ") * py::reinterpret_borrow<py::object>(indent_count);
    }
    py::str equals_space(tc::truthy(space_around_equals) ? " " : "");
    py::str comma_or_not(tc::truthy(add_comma_to_end) ? ", " : "");
    py::dict values = py::reinterpret_borrow<py::dict>(params_dict);
    py::list params = py::list(tc::attr(snippet_meta, "params"));

    // Complete the dictionary: a parameter the caller left out is passed as
    // None, unless the snippet's header gives it a default, which then applies.
    for (py::handle p : params) {
        py::object name = tc::attr(p, "name");
        if (values.contains(name)) continue;
        py::object header_default = py::getattr(p, "default_value", py::none());
        if (!header_default.is_none()) continue;
        values[name] = py::none();
    }

    py::list entries;
    // A snapshot of the entries: converting a value to text runs foreign code.
    py::list items_now = values.attr("items")();
    for (py::handle item : items_now) {
        py::str key = checked_key(item[py::int_(0)]);
        py::object value = item[py::int_(1)];
        py::object param;
        for (py::handle p : params) {
            if (tc::attr(p, "name").equal(key)) {
                param = py::reinterpret_borrow<py::object>(p);
                break;
            }
        }
        py::object assignment;
        if (!param) {
            assignment = quoted_form(value);
        } else if (value.is_none()) {
            assignment = py::str("None");
        } else {
            py::object param_type = tc::attr(param, "param_type");
            tc::check_exact(param_type, &PyUnicode_Type, "param_type", true);
            if (tc::truthy(tc::attr(param, "is_list"))) {
                py::list items = PyList_Check(value.ptr()) ? py::reinterpret_borrow<py::list>(value)
                                                           : py::list(py::make_tuple(value));
                py::list parts;
                parts.append(py::str("["));
                for (py::handle it : items) {
                    parts.append(value_part(param_type, it, key));
                    parts.append(py::str(", "));
                }
                parts.append(py::str("]"));
                assignment = py::str("").attr("join")(parts);
            } else {
                assignment = value_part(param_type, value, key);
            }
        }
        entries.append(indent);
        entries.append(key);
        entries.append(equals_space);
        entries.append(py::str("="));
        entries.append(equals_space);
        entries.append(assignment);
        entries.append(comma_or_not);
        entries.append(py::str("\n"));
    }
    return py::str("").attr("join")(entries);
}

}  // namespace recipebox
