// The worksheet's JSON form: the trimmed copy that is encoded (no frames, no
// lock, no credential in a parameter that holds one), the encoder's fallback
// conversion, and the rebuilding of a worksheet from the decoded dictionary.
#include "sheetkit.hpp"

#include <string>

namespace sheetkit {
namespace {

bool name_holds(const py::str& lowered, const char* word) {
    return tc::truthy(lowered.attr("__contains__")(word));
}

// What the JSON encoder's fallback writes without its fields: a date-time (as
// POSIX seconds), and frames, threads, locks and loggers (as "").
bool written_without_fields(py::handle o) {
    if (PyObject_IsInstance(o.ptr(), tc::lookup("datetime", "datetime").ptr()) == 1) return true;
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()));
    py::str full = tc::lower(py::str(tc::to_text(tc::attr(type, "__module__")) + py::str(".") + tc::attr(type, "__qualname__")));
    return name_holds(full, "dataframe") || name_holds(full, "thread") || name_holds(full, "logging");
}

// A dictionary's (key, value) pairs, taken before anything is called.
py::list dict_items(py::handle d) {
    py::list pairs;
    PyObject *k, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d.ptr(), &pos, &k, &val)) pairs.append(py::make_tuple(py::handle(k), py::handle(val)));
    return pairs;
}

bool plain_json(PyObject* o) {
    return o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o);
}

// Refuses, naming where it is, a value the worksheet's JSON form cannot hold
// (a set, bytes, a date, an object without fields...): what is saved must
// open again. The value itself is never named.
void check_writable(py::handle v, const std::string& where) {
    PyObject* o = v.ptr();
    if (plain_json(o)) return;
    if (Py_EnterRecursiveCall(" while checking a saved step")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(o));
        if (!items) throw py::error_already_set();
        for (size_t i = 0; i < py::len(items); ++i) check_writable(items[i], where + "[" + std::to_string(i) + "]");
        return;
    }
    if (PyDict_Check(o)) {
        for (py::handle pair : dict_items(v)) {
            py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
            if (!plain_json(key.ptr())) {
                tc::raise(PyExc_TypeError, where + " has a key of type " + Py_TYPE(key.ptr())->tp_name +
                                               ", which a worksheet file cannot hold");
            }
            check_writable(PyTuple_GET_ITEM(pair.ptr(), 1), where + "[" + std::string(py::str(py::repr(key))) + "]");
        }
        return;
    }
    if (written_without_fields(v)) return;
    py::object fields = py::getattr(v, "__dict__", py::none());
    if (!PyDict_Check(fields.ptr())) {
        tc::raise(PyExc_TypeError, where + " holds a " + Py_TYPE(o)->tp_name + ", which a worksheet file cannot hold");
    }
    for (py::handle pair : dict_items(fields)) {
        check_writable(PyTuple_GET_ITEM(pair.ptr(), 1),
                       where + "." + std::string(py::str(PyTuple_GET_ITEM(pair.ptr(), 0))));
    }
}

// The step as the written copy carries it: each parameter cleared as its
// role asks (the one role table, tc::param_role), and refused, naming it,
// when the file cannot hold it. A prediction step carries its token as null,
// given or not.
py::object written_step(py::handle step, const std::string& label) {
    py::object out = tc::cleared_step(step);
    py::object params = tc::attr(out, "step_params");
    if (!PyDict_Check(params.ptr())) return out;
    py::object token = step_param("PREDICT_API_TOKEN");
    if (equals(tc::attr(step, "step_type"), step_type("PREDICT_API")) && !params.contains(token)) {
        if (out.is(step)) {
            out = tc::lookup("copy", "copy")(step);
            out.attr("step_params") = py::dict(params);
            params = tc::attr(out, "step_params");
        }
        params[token] = py::none();
    }
    for (auto item : py::reinterpret_borrow<py::dict>(params)) {
        check_writable(item.second, "Cannot save " + label + ": its parameter " + std::string(tc::to_text(item.first)));
    }
    return out;
}

std::string step_label(const std::string& which, py::handle step) {
    return which + " (" + std::string(tc::to_text(tc::attr(step, "step_type"))) + ")";
}

py::object get_trimmed_sheetkit_for_json(py::handle self) {
    py::object copy = own("Worksheet")();
    copy.attr("sheetkit_uuid") = tc::attr(self, "sheetkit_uuid");
    copy.attr("sheetkit_name") = tc::attr(self, "sheetkit_name");

    // Every recorded step, the load step included, is written with its
    // credentials cleared in a copy (the live steps keep what the user gave);
    // the list itself is shared unless one of them changes.
    py::object steps = tc::attr(self, "step_list");
    py::list written;
    bool changed = false;
    Py_ssize_t index = 0;
    for (py::handle step : py::reinterpret_borrow<py::iterable>(steps)) {
        py::object out = written_step(step, step_label("step " + std::to_string(++index), step));
        changed = changed || !out.is(step);
        written.append(out);
    }
    copy.attr("step_list") = changed ? py::object(written) : steps;
    copy.attr("activity_log_list") = tc::attr(self, "activity_log_list");
    for (const char* name : {"export_data_step", "build_model_step"}) {
        py::object step = tc::attr(self, name);
        copy.attr(name) = step.is_none() ? step : written_step(step, step_label(name, step));
    }
    copy.attr("col_view_stat_list") = tc::attr(self, "col_view_stat_list");
    copy.attr("sampling_settings") = tc::attr(self, "sampling_settings");
    copy.attr("df") = py::none();
    copy.attr("original_df") = py::none();
    copy.attr("busy_internal") = py::none();
    copy.attr("busy_internal_lock") = py::none();
    return copy;
}

py::object json_converter(py::handle /*cls*/, py::handle o) {
    if (PyObject_IsInstance(o.ptr(), tc::lookup("datetime", "datetime").ptr()) == 1) return o.attr("timestamp")();
    if (written_without_fields(o)) return py::str("");
    return tc::attr(o, "__dict__");
}

// The saved steps rebuilt, each on its own: (the steps, for each kind of
// failure "<position> (<kind>)" of its first entry, with " and <n> more like
// it" when others failed alike). One bad step never costs the others.
// Entries that are written alike are rebuilt once (a file of many copies of
// one step opens in the time one takes), and with `warn` each kind of
// failure is warned about once, naming its first step and the number of the
// others.
py::tuple read_saved_steps(py::handle entries, bool warn) {
    py::list steps, skipped;
    py::object create = own("Step").attr("create_from_dict");
    py::object dumps = tc::lookup("json", "dumps");
    py::dict outcomes;  // entry text -> its failure, or None once rebuilt
    py::dict kinds;     // failure ("(<kind>)", "<error>: <text>") -> [first position, others]
    Py_ssize_t index = 0;
    for (py::handle entry : py::reinterpret_borrow<py::iterable>(entries)) {
        ++index;
        py::object kind = PyDict_Check(entry.ptr()) ? py::reinterpret_borrow<py::dict>(entry).attr("get")("step_type")
                                                    : py::object(py::none());
        py::object key = py::none();
        try {
            key = dumps(entry, py::arg("sort_keys") = true, py::arg("default") = py::module_::import("builtins").attr("repr"));
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
        }
        py::object failure = py::none();
        bool known = !key.is_none() && outcomes.contains(key);
        if (known) {
            failure = outcomes[key];
            if (failure.is_none()) steps.append(create(entry));
        } else {
            try {
                steps.append(create(entry));
            } catch (py::error_already_set& e) {
                if (tc::must_propagate(e)) throw;
                failure = py::make_tuple(py::str("({})").format(kind),
                                         py::str("{}: {}").format(tc::attr(e.type(), "__name__"), e.value()));
            }
            if (!key.is_none()) outcomes[key] = failure;
        }
        if (failure.is_none()) continue;
        if (kinds.contains(failure)) {
            py::list seen = kinds[failure];
            seen[1] = py::object(seen[1]) + py::int_(1);
        } else {
            py::list seen;
            seen.append(py::int_(index));
            seen.append(py::int_(0));
            kinds[failure] = seen;
        }
    }
    for (auto item : kinds) {
        py::list seen = py::reinterpret_borrow<py::list>(item.second);
        py::tuple failure = py::reinterpret_borrow<py::tuple>(item.first);
        py::str more = tc::truthy(seen[1]) ? py::str(" and {} more like it").format(seen[1]) : py::str("");
        skipped.append(py::str("{} {}{}").format(seen[0], failure[0], more));
        if (warn) {
            tc::log(tc::logger("CORE"), "warning",
                    py::str("Skipped step {} {} of \"step_list\": {}{}").format(seen[0], failure[0], failure[1], more));
        }
    }
    return py::make_tuple(steps, skipped);
}

// The saved step list; anything but a list goes to the record reader, which
// reports it.
void read_step_list(py::handle ws, py::handle sheetkit_dict, py::handle reader) {
    py::object key = py::str("step_list");
    int present = PyDict_Contains(sheetkit_dict.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    py::object value = present ? py::reinterpret_borrow<py::object>(PyDict_GetItem(sheetkit_dict.ptr(), key.ptr())) : py::none();
    if (!present || !PyList_Check(value.ptr())) {
        reader(ws, sheetkit_dict, "step_list", py::arg("child_class") = own("Step"), py::arg("is_list") = true);
        return;
    }
    ws.attr("step_list") = read_saved_steps(value, true)[0];
}

py::object create_from_dict(py::handle sheetkit_dict) {
    py::object ws = own("Worksheet")();
    py::object reader = tc::lookup("tarvenacore.basekinds", "TrvDeserializer").attr("deserialize");
    reader(ws, sheetkit_dict, "sheetkit_uuid");
    reader(ws, sheetkit_dict, "sheetkit_name");
    read_step_list(ws, sheetkit_dict, reader);
    reader(ws, sheetkit_dict, "export_data_step", py::arg("child_class") = own("Step"));
    reader(ws, sheetkit_dict, "build_model_step", py::arg("child_class") = own("Step"));
    reader(ws, sheetkit_dict, "sampling_settings", py::arg("child_class") = own("SamplingSettings"));
    reader(ws, sheetkit_dict, "activity_log_list", py::arg("child_class") = own("ActivityLog"), py::arg("is_list") = true);
    reader(ws, sheetkit_dict, "col_view_stat_list", py::arg("child_class") = own("ColViewStat"), py::arg("is_list") = true);
    ws.attr("original_df") = py::none();
    ws.attr("df") = py::none();
    return ws;
}

}  // namespace

void add_json_form(tc::ClassBuilder& c) {
    c.staticmethod("create_from_dict", {{"sheetkit_dict", tc::Dict}}, create_from_dict,
                   "Rebuilds a worksheet (without frames) from its decoded JSON form; missing or unreadable "
                   "keys keep the defaults and are reported, a step that cannot be rebuilt is skipped with a warning.");
    c.staticmethod("_read_saved_steps", {{"entries", tc::List}, {"warn", py::bool_(false)}},
                   [](py::handle entries, py::handle warn) { return read_saved_steps(entries, tc::truthy(warn)); },
                   "The saved steps rebuilt: (the steps, for each kind of failure \"<position> (<kind>)\" of its "
                   "first entry and how many more failed alike); entries written alike are rebuilt once; with `warn` "
                   "one warning per kind of failure.");
    c.method("get_trimmed_sheetkit_for_json", {}, get_trimmed_sheetkit_for_json,
             "The copy that the JSON form is written from: no frames, no lock, and each step parameter as its "
             "role asks (connections by their fields' roles, prediction tokens cleared, addresses and settings "
             "handed to other code without credentials, everything else as it is), in copies of the steps: the "
             "live worksheet is not changed. TypeError, naming the step and parameter, for a value a worksheet "
             "file cannot hold.");
    c.classmethod("json_converter", {"o"}, json_converter,
                  "The JSON encoder's fallback: a date-time as POSIX seconds, frames, threads, locks and loggers "
                  "as \"\", any other object as its fields.");
}

}  // namespace sheetkit
