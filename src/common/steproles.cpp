#include "steproles.hpp"

#include "credentials.hpp"
#include "errors.hpp"
#include "runtime.hpp"
#include "scrub.hpp"
#include "text.hpp"

#include <string_view>

namespace tc {
namespace steproles {

struct Row {
    const char* name;
    ParamRole role;
};

// One row for every parameter the step model lists (`StepParam`).
constexpr Row kParamRoles[] = {
    {"CONN_CONF", ParamRole::Connection},
    {"CONN_CONF_FILE", ParamRole::AsIs},  // a path
    {"NODE_ENG_CONF", ParamRole::Settings},
    {"COLUMN_NAME", ParamRole::AsIs},
    {"NEW_COLUMN_NAME", ParamRole::AsIs},
    {"COLUMN_LIST", ParamRole::AsIs},
    {"MODEL_COLUMN_LIST", ParamRole::AsIs},
    {"FROM_COLUMN_NAME", ParamRole::AsIs},
    {"TO_COLUMN_NAME", ParamRole::AsIs},
    {"COLUMNS_DICT", ParamRole::AsIs},
    {"COLUMN_TYPE", ParamRole::AsIs},
    {"FILTER_EXPRESSION", ParamRole::AsIs},
    {"FORMULA_EXPRESSION", ParamRole::AsIs},
    {"FORMULA_RETURN_TYPE", ParamRole::AsIs},
    {"COLUMN_PREFIX", ParamRole::AsIs},
    {"COLUMN_SUFFIX", ParamRole::AsIs},
    {"SPLIT_USING", ParamRole::AsIs},
    {"NUMBER_OF_SPLITS", ParamRole::AsIs},
    {"HANDLE_MISSING_TECHNIQUE", ParamRole::AsIs},
    {"HANDLE_MISSING_CUSTOM_VALUE", ParamRole::AsIs},
    {"OLD_VALUE", ParamRole::AsIs},
    {"NEW_VALUE", ParamRole::AsIs},
    {"CODE_BLOCK", ParamRole::AsIs},
    {"TABLE_NAME", ParamRole::AsIs},
    {"COMPRESSION_ALGO", ParamRole::AsIs},
    {"DF_DTYPE_DICT", ParamRole::AsIs},
    {"ASCENDING_LIST", ParamRole::AsIs},
    {"GROUP_BY_AGG_DICT", ParamRole::AsIs},
    {"SNIPPET_PATH", ParamRole::AsIs},  // a path
    {"SNIPPET_PARAMS", ParamRole::Snippet},  // each by the snippet's declaration of it
    {"TIME_SAMPLE_DATE_COL", ParamRole::AsIs},
    {"TIME_SAMPLE_SUMMARY_COL", ParamRole::AsIs},
    {"TIME_SAMPLE_AGG_METHOD", ParamRole::AsIs},
    {"TIME_SAMPLE_FREQUENCY", ParamRole::AsIs},
    {"PREDICT_API_URL", ParamRole::Address},
    {"PREDICT_API_TOKEN", ParamRole::Secret},
    {"PREDICT_API_BATCH_SIZE", ParamRole::AsIs},
    {"PREDICT_API_MODEL_ID", ParamRole::AsIs},
    {"PREDICT_API_GROUND_TRUTH_COL", ParamRole::AsIs},
    {"LEFT_KEY_COLUMN_NAME", ParamRole::AsIs},
    {"RIGHT_SHEETKIT_UUID", ParamRole::AsIs},
    {"RIGHT_SHEETKIT_NAME", ParamRole::AsIs},
    {"RIGHT_KEY_COLUMN_NAME", ParamRole::AsIs},
    {"JOIN_TECHNIQUE", ParamRole::AsIs},
    {"JOIN_SUFFIX_FOR_OVERLAP", ParamRole::AsIs},
    {"JOIN_SUMMARY_COLUMN", ParamRole::AsIs},
    {"NODE_MODEL_MLFLOW_MODEL_URI", ParamRole::Address},
    {"MODEL_CONF", ParamRole::Settings},
    {"MODEL_CONF_FILE", ParamRole::AsIs},  // a path
    {"MODEL_FORECAST_HORIZON", ParamRole::AsIs},
    {"MODEL_PROBLEM_TYPE", ParamRole::AsIs},
};

const char* role_name(ParamRole role) {
    switch (role) {
        case ParamRole::AsIs: return "as is";
        case ParamRole::Connection: return "connection";
        case ParamRole::Secret: return "secret";
        case ParamRole::Address: return "address";
        case ParamRole::Settings: return "settings";
        case ParamRole::Text: return "text";
        case ParamRole::Snippet: return "snippet";
    }
    return "settings";
}

// A text, or each text of a list or tuple of them, without the credentials
// it holds by its structure; any other value by the settings rule. The same
// object when nothing changes.
py::object cleared_texts(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return text_without_credentials(value);
    if (!PyList_CheckExact(value.ptr()) && !PyTuple_CheckExact(value.ptr())) return without_credentials(value);
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(value.ptr()));
    if (!items) throw py::error_already_set();
    bool changed = false;
    for (size_t i = 0; i < py::len(items); ++i) {
        py::object item = items[i];
        py::object cleared = PyUnicode_Check(item.ptr()) ? text_without_credentials(item) : without_credentials(item);
        if (!cleared.is(item)) {
            items[i] = cleared;
            changed = true;
        }
    }
    if (!changed) return py::reinterpret_borrow<py::object>(value);
    if (PyList_CheckExact(value.ptr())) return items;
    return py::reinterpret_steal<py::object>(PyList_AsTuple(items.ptr()));
}

// A parameter's value as the file carries it.
py::object cleared_value(ParamRole role, py::handle value) {
    if (value.is_none()) return py::reinterpret_borrow<py::object>(value);
    switch (role) {
        case ParamRole::Text:
            return cleared_texts(value);
        case ParamRole::Connection:
            return lookup("tarvenacore.api_base", "ConnConfFactory").attr("create_or_get")(value).attr("copy_secure")();
        case ParamRole::Secret:
            return py::none();
        case ParamRole::Address:
        case ParamRole::Settings:
        case ParamRole::Snippet:  // (without the step: as settings; cleared_copy reads the declaration)
            return without_credentials(value);
        case ParamRole::AsIs:
            break;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// One row for every kind of snippet parameter (snippet_param_kind). Its
// name never clears a declared parameter's value. A column, a number, a
// flag, a date or a choice is data the snippet's code reads, written as it
// is; a text (a list of texts, when the snippet declares one) is written
// as it is but for a credential it holds by its structure (a URL's
// password, a header, a YAML or JSON "password: ..." line), as a text of
// settings is: a list of two texts is a list of texts, never a named pair
// (["password", "token"] names two columns); a value of any kind (an object, a class
// the snippet does not declare, no annotation) is settings handed to the
// snippet's code (credential keys inside it cleared, and the structural forms).
constexpr Row kSnippetKindRoles[] = {
    {"column", ParamRole::AsIs},   {"str", ParamRole::Text},  {"int", ParamRole::AsIs},
    {"float", ParamRole::AsIs},    {"bool", ParamRole::AsIs},     {"date", ParamRole::AsIs},
    {"datetime", ParamRole::AsIs}, {"choice", ParamRole::AsIs},   {"object", ParamRole::Settings},
    {"class", ParamRole::Settings}, {"none", ParamRole::Settings},
};

// The role of a snippet parameter of `kind` (a kind without a row, which a
// test rules out, is read as settings).
ParamRole snippet_kind_role(const std::string& kind) {
    for (const Row& row : kSnippetKindRoles) {
        if (kind == row.name) return row.role;
    }
    return ParamRole::Settings;
}

// {parameter name: its kind} as the step's snippet declares its parameters
// (the snippet the step runs, read as the step runner reads it); empty when
// the step names no snippet or its declaration cannot be read (then every
// entry is read as settings).
py::dict declared_kinds(py::handle step) {
    py::dict out;
    py::object params = attr(step, "step_params");
    py::object path_key = lookup("tarvenacore.steps", "StepParam").attr("SNIPPET_PATH");
    if (!PyDict_Check(params.ptr()) || !attr(step, "step_type").equal(lookup("tarvenacore.steps", "StepType").attr("RUN_CODE"))) {
        return out;
    }
    PyObject* path = PyDict_GetItemWithError(params.ptr(), path_key.ptr());
    if (!path && PyErr_Occurred()) throw py::error_already_set();
    if (!path || !PyUnicode_Check(path)) return out;
    try {
        py::object code = lookup("tarvenacore.tablecraft", "TableCraftC").attr("get_custom_code_block")(step);
        py::object meta = lookup("tarvenacore.recipebox", "SnippetHelper")
                              .attr("get_snippet_meta")(py::arg("snippet_path") = py::handle(path), py::arg("code_block") = code);
        if (truthy(attr(meta, "has_errors"))) return out;
        for (py::handle p : attr(meta, "params")) out[attr(p, "name")] = snippet_param_kind(p);
    } catch (py::error_already_set& e) {
        if (must_propagate(e) || !e.matches(PyExc_Exception)) throw;
        return py::dict();
    }
    return out;
}

// The snippet parameters as the file carries them: each declared entry as
// its kind's role asks; the others (the snippet takes them through
// "**kwargs", or its declaration cannot be read) by the settings rule, keys
// included. The same object when nothing changes.
py::object cleared_snippet_params(py::handle step, py::handle value) {
    if (!PyDict_Check(value.ptr())) return without_credentials(value);
    py::dict kinds = declared_kinds(step);
    if (kinds.empty()) return without_credentials(value);
    py::dict rest;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
        if (!kinds.contains(item.first)) rest[item.first] = item.second;
    }
    py::object cleared_rest = rest.empty() ? py::object(rest) : without_credentials(rest);
    py::list others = py::list(py::reinterpret_borrow<py::dict>(cleared_rest).attr("items")());
    size_t next = 0;
    py::dict out;
    bool changed = !cleared_rest.is(rest);
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
        if (kinds.contains(item.first)) {
            py::object cleared = cleared_value(snippet_kind_role(std::string(py::str(kinds[item.first]))), item.second);
            changed = changed || !cleared.is(item.second);
            out[item.first] = cleared;
        } else if (next < py::len(others)) {
            py::tuple kv = others[next++];
            out[kv[0]] = kv[1];
        }
    }
    for (; next < py::len(others); ++next) {
        py::tuple kv = others[next];
        out[kv[0]] = kv[1];
    }
    if (!changed) return py::reinterpret_borrow<py::object>(value);
    return out;
}

// Texts longer than this are compared by what they share at their ends only
// (a text alignment takes time growing with the square of the length).
constexpr Py_ssize_t kCompared = 4096;

// The texts `live` loses in `cleared` (its cleared form, the same shape but
// for values that became None and texts that lost parts), appended to `out`.
void lost_texts(py::handle live, py::handle cleared, py::list& out) {
    if (live.is(cleared) || live.is_none()) return;
    if (Py_EnterRecursiveCall(" while comparing a cleared step")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    PyObject* a = live.ptr();
    PyObject* b = cleared.ptr();
    if (PyUnicode_Check(a)) {
        if (b == Py_None) {
            out.append(live);
        } else if (PyUnicode_Check(b) && tc::chars(a).length > kCompared) {
            // a long text: what lies between the parts the two share at their ends
            Py_ssize_t n = tc::chars(a).length, m = tc::chars(b).length, head = 0, tail = 0;
            while (head < n && head < m && tc::chars(a).at(head) == tc::chars(b).at(head)) ++head;
            while (tail < n - head && tail < m - head &&
                   tc::chars(a).at(n - 1 - tail) == tc::chars(b).at(m - 1 - tail)) {
                ++tail;
            }
            out.append(live[py::slice(head, n - tail, 1)]);
        } else if (PyUnicode_Check(b)) {
            py::object matcher = lookup("difflib", "SequenceMatcher")(py::none(), live, cleared, false);
            for (py::handle op : matcher.attr("get_opcodes")()) {
                py::tuple t = py::reinterpret_borrow<py::tuple>(op);
                std::string tag = py::str(t[0]);
                if (tag == "replace" || tag == "delete") out.append(live[py::slice(t[1].cast<Py_ssize_t>(), t[2].cast<Py_ssize_t>(), 1)]);
            }
        }
        return;
    }
    if (PyBytes_Check(a) || PyByteArray_Check(a)) {
        py::object text = py::reinterpret_borrow<py::object>(live).attr("decode")("utf-8", "surrogateescape");
        py::object other = b == Py_None ? py::object(py::none())
                                        : py::reinterpret_borrow<py::object>(cleared).attr("decode")("utf-8", "surrogateescape");
        lost_texts(text, other, out);
        return;
    }
    if (PyDict_Check(a)) {
        bool gone = b == Py_None || !PyDict_Check(b);
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(a, &pos, &k, &v)) {
            // a key that lost parts is not found under its old text: all it held is lost
            PyObject* w = gone ? nullptr : PyDict_GetItemWithError(b, k);
            if (!w && PyErr_Occurred()) throw py::error_already_set();
            if (PyUnicode_Check(k) && !gone && !w) out.append(py::handle(k));
            lost_texts(v, w ? py::handle(w) : py::handle(Py_None), out);
        }
        return;
    }
    if (PyList_Check(a) || PyTuple_Check(a) || PyAnySet_Check(a)) {
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(a));
        if (!items) throw py::error_already_set();
        py::list others;
        if (b != Py_None && (PyList_Check(b) || PyTuple_Check(b) || PyAnySet_Check(b)) && !PyAnySet_Check(a)) {
            others = py::reinterpret_steal<py::list>(PySequence_List(b));
            if (!others) throw py::error_already_set();
        }
        for (size_t i = 0; i < py::len(items); ++i) {
            lost_texts(items[i], i < py::len(others) ? py::handle(others[i]) : py::handle(Py_None), out);
        }
        return;
    }
    if ((PyLong_Check(a) && !PyBool_Check(a)) || PyFloat_Check(a)) {
        // a number cleared (a PIN, a password of digits): its text is lost
        if (b == Py_None) out.append(py::str(live));
        return;
    }
    py::object fields = py::getattr(live, "__dict__", py::none());
    if (PyDict_Check(fields.ptr())) {
        py::object other = b == Py_None ? py::object(py::none()) : py::getattr(cleared, "__dict__", py::none());
        if (!PyDict_Check(other.ptr()) && PyDict_Check(b)) other = py::reinterpret_borrow<py::object>(cleared);
        lost_texts(fields, other, out);
    }
}

}  // namespace steproles

ParamRole param_role(py::handle key) {
    if (PyUnicode_Check(key.ptr())) {
        py::str text = to_text(key);
        std::string name = text;
        for (const steproles::Row& row : steproles::kParamRoles) {
            if (name == row.name) return row.role;
        }
    }
    return ParamRole::Settings;
}

py::dict param_role_table() {
    py::dict out;
    for (const steproles::Row& row : steproles::kParamRoles) out[py::str(row.name)] = py::str(steproles::role_name(row.role));
    return out;
}

py::str snippet_param_kind(py::handle param) {
    py::object type = attr(param, "param_type");
    if (type.is_none()) return py::str("none");
    if (truthy(attr(param, "is_column"))) return py::str("column");
    py::object words = lookup("tarvenacore.recipebox", "SnippetParamTypes").attr("values")();
    if (PyUnicode_Check(type.ptr()) && truthy(words.attr("__contains__")(type))) return py::str(to_text(type));
    return py::str(attr(param, "enum_values").is_none() ? "class" : "choice");
}

py::dict snippet_param_role_table() {
    py::dict out;
    for (const steproles::Row& row : steproles::kSnippetKindRoles) {
        out[py::str(row.name)] = py::str(steproles::role_name(row.role));
    }
    return out;
}

namespace steproles {

// The step's copy with each parameter cleared as its role asks; with
// `tolerant` (for entries), a parameter that cannot be cleared (a connection
// the factory cannot make) is left out of the copy's text as None, and its
// key is added to `failed`.
py::object cleared_copy(py::handle step, bool tolerant, py::list* failed) {
    py::object params = attr(step, "step_params");
    if (!PyDict_Check(params.ptr())) return py::reinterpret_borrow<py::object>(step);
    py::dict new_params;
    bool changed = false;
    for (auto item : py::reinterpret_borrow<py::dict>(params)) {
        py::object out;
        try {
            ParamRole role = param_role(item.first);
            out = role == ParamRole::Snippet ? cleared_snippet_params(step, item.second) : cleared_value(role, item.second);
        } catch (py::error_already_set& e) {
            if (!tolerant || must_propagate(e) || !e.matches(PyExc_Exception)) throw;
            out = py::none();
            if (failed) failed->append(item.first);
        }
        changed = changed || !out.is(item.second);
        new_params[item.first] = out;
    }
    if (!changed) return py::reinterpret_borrow<py::object>(step);
    py::object copy = lookup("copy", "copy")(step);
    copy.attr("step_params") = new_params;
    return copy;
}

}  // namespace steproles

py::object cleared_step(py::handle step) { return steproles::cleared_copy(step, false, nullptr); }

py::object step_entry_name(py::handle step) { return steproles::cleared_copy(step, true, nullptr).attr("get_friendly_name")(); }

py::object step_entry_text(py::handle step, py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    py::list failed;
    py::object cleared = steproles::cleared_copy(step, true, &failed);
    py::list lost;
    if (!cleared.is(step)) {
        py::dict written = py::reinterpret_borrow<py::dict>(attr(cleared, "step_params"));
        for (auto item : py::reinterpret_borrow<py::dict>(attr(step, "step_params"))) {
            py::object live = py::reinterpret_borrow<py::object>(item.second);
            py::object out = written[item.first];
            if (out.is(live)) continue;
            // (a parameter that could not be cleared: all its texts are lost)
            if (param_role(item.first) == ParamRole::Connection && !failed.contains(item.first)) {
                live = lookup("tarvenacore.api_base", "ConnConfFactory").attr("create_or_get")(live);
            }
            steproles::lost_texts(live, out, lost);
        }
    }
    return scrub(text, lost);
}

py::object activity_entry_text(py::handle text) { return text_without_credentials(text); }

}  // namespace tc
