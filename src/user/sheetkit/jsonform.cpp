// The worksheet's JSON form: the trimmed copy that is encoded (no frames, no
// lock, connections without secrets), the encoder's fallback conversion, and
// the rebuilding of a worksheet from the decoded dictionary.
#include "sheetkit.hpp"

namespace sheetkit {
namespace {

// The step as the written copy carries it: a shallow copy with its own
// parameter dictionary when a connection must lose its secrets or a
// prediction token must be cleared, else the step itself.
py::object written_step(py::handle step, bool clear_token) {
    py::object params = tc::attr(step, "step_params");
    if (!PyDict_Check(params.ptr())) return py::reinterpret_borrow<py::object>(step);
    py::object conn_key = step_param("CONN_CONF");
    py::object token_key = step_param("PREDICT_API_TOKEN");
    bool has_conn = has_key(params, conn_key) && !py::object(params[conn_key]).is_none();
    bool has_token = clear_token && has_key(params, token_key) && !py::object(params[token_key]).is_none();
    if (!has_conn && !has_token) return py::reinterpret_borrow<py::object>(step);
    py::object copy = tc::lookup("copy", "copy")(step);
    py::dict new_params = py::reinterpret_steal<py::dict>(PyDict_Copy(params.ptr()));
    if (!new_params) throw py::error_already_set();
    if (has_conn) {
        py::object conf = tc::lookup("tarvenacore.api_base", "ConnConfFactory").attr("create_or_get")(params[conn_key]);
        new_params[conn_key] = conf.attr("copy_secure")();
    }
    if (has_token) new_params[token_key] = py::none();
    copy.attr("step_params") = new_params;
    return copy;
}

py::object get_trimmed_sheetkit_for_json(py::handle self) {
    py::object copy = own("Worksheet")();
    copy.attr("sheetkit_uuid") = tc::attr(self, "sheetkit_uuid");
    copy.attr("sheetkit_name") = tc::attr(self, "sheetkit_name");
    self.attr("secure_load_step")();

    // Recorded steps after the load step are written with connections
    // without secrets; the list itself is shared unless one of them changes.
    py::object steps = tc::attr(self, "step_list");
    py::object load = tc::attr(self, "load_step");
    py::list written;
    bool changed = false;
    Py_ssize_t index = 0;
    for (py::handle step : py::reinterpret_borrow<py::iterable>(steps)) {
        py::object out = (index == 0 && !load.is_none()) ? py::reinterpret_borrow<py::object>(step) : written_step(step, false);
        changed = changed || !out.is(step);
        written.append(out);
        ++index;
    }
    copy.attr("step_list") = changed ? py::object(written) : steps;
    copy.attr("activity_log_list") = tc::attr(self, "activity_log_list");
    for (const char* name : {"export_data_step", "build_model_step"}) {
        py::object step = tc::attr(self, name);
        copy.attr(name) = step.is_none() ? step : written_step(step, true);
    }
    copy.attr("col_view_stat_list") = tc::attr(self, "col_view_stat_list");
    copy.attr("sampling_settings") = tc::attr(self, "sampling_settings");
    copy.attr("df") = py::none();
    copy.attr("original_df") = py::none();
    copy.attr("busy_internal") = py::none();
    copy.attr("busy_internal_lock") = py::none();
    return copy;
}

bool name_holds(const py::str& lowered, const char* word) {
    return tc::truthy(lowered.attr("__contains__")(word));
}

py::object json_converter(py::handle /*cls*/, py::handle o) {
    if (PyObject_IsInstance(o.ptr(), tc::lookup("datetime", "datetime").ptr()) == 1) return o.attr("timestamp")();
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()));
    py::str full = tc::lower(py::str(tc::to_text(tc::attr(type, "__module__")) + py::str(".") + tc::attr(type, "__qualname__")));
    if (name_holds(full, "dataframe") || name_holds(full, "thread") || name_holds(full, "logging")) return py::str("");
    return tc::attr(o, "__dict__");
}

// The saved step list: each step rebuilt on its own; a step that cannot be
// rebuilt is left out with a warning naming it, so one bad step never costs
// the others. Anything but a list goes to the record reader, which reports it.
void read_step_list(py::handle ws, py::handle sheetkit_dict, py::handle reader) {
    py::object key = py::str("step_list");
    int present = PyDict_Contains(sheetkit_dict.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    py::object value = present ? py::reinterpret_borrow<py::object>(PyDict_GetItem(sheetkit_dict.ptr(), key.ptr())) : py::none();
    if (!present || !PyList_Check(value.ptr())) {
        reader(ws, sheetkit_dict, "step_list", py::arg("child_class") = own("Step"), py::arg("is_list") = true);
        return;
    }
    py::list steps;
    py::object create = own("Step").attr("create_from_dict");
    Py_ssize_t index = 0;
    for (py::handle entry : value) {
        ++index;
        try {
            steps.append(create(entry));
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            py::object kind = PyDict_Check(entry.ptr()) ? py::reinterpret_borrow<py::dict>(entry).attr("get")("step_type")
                                                        : py::object(py::none());
            py::str text = py::str("Skipped step {} ({}) of \"step_list\": {}: {}")
                               .format(index, kind, tc::attr(e.type(), "__name__"), e.value());
            tc::log(tc::logger("CORE"), "warning", text);
        }
    }
    ws.attr("step_list") = steps;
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
    c.method("get_trimmed_sheetkit_for_json", {}, get_trimmed_sheetkit_for_json,
             "The copy that the JSON form is written from: no frames, no lock, connections without secrets "
             "(the load step's is secured on the worksheet itself).");
    c.classmethod("json_converter", {"o"}, json_converter,
                  "The JSON encoder's fallback: a date-time as POSIX seconds, frames, threads, locks and loggers "
                  "as \"\", any other object as its fields.");
}

}  // namespace sheetkit
