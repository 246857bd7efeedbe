// Worksheet: the record of one worksheet (sample frame and its loaded copy,
// recorded steps with the load step first, activity log, column view states,
// sampling settings) with its lock-guarded busy flag.
#include "sheetkit.hpp"

namespace sheetkit {
namespace {

// Sets every field a new worksheet starts with. Surplus positional arguments arrive in `extra` and
// are refused by the first check; surplus keywords are not looked at, which is why they have no
// effect.
void worksheet_init(py::handle self, py::handle sheetkit_name, py::handle keep_original_df, const tc::Args& extra) {
    tc::host_assert(PyTuple_GET_SIZE(extra.varargs.ptr()) == 0, "Please only use keyword args");
    tc::attr(self, "__dict__");
    py::object pd_frame = tc::lookup("pandas", "DataFrame");
    self.attr("sheetkit_uuid") = tc::to_text(tc::lookup("uuid", "uuid4")());
    self.attr("sheetkit_name") = sheetkit_name;
    self.attr("activity_log_list") = py::list();
    // Empty frames rather than None, so `row_count` passes its not-None check and gives 0 on a
    // worksheet that has loaded nothing yet.
    self.attr("df") = pd_frame();
    self.attr("original_df") = pd_frame();
    self.attr("keep_original_df") = keep_original_df;
    self.attr("step_list") = py::list();
    self.attr("col_view_stat_list") = py::list();
    self.attr("export_data_step") = py::none();
    self.attr("build_model_step") = py::none();
    // Written to the internal field directly, because the `busy` setter reads the lock, which is
    // created one line further down.
    self.attr("busy_internal") = py::bool_(false);
    self.attr("busy_internal_lock") = tc::new_lock();
    self.attr("sampling_settings") = tc::lookup("tarvenacore.sampling", "SamplingSettings")();
}

// Looks at position 0 and nowhere else: steps LOAD, SORT give the LOAD step, while SORT, LOAD give
// None. The other load step members build on this, so they do nothing or return None in the second
// case as well.
py::object load_step(py::handle self) {
    py::list steps = tc::attr(self, "step_list");
    if (PyList_GET_SIZE(steps.ptr()) == 0) return py::none();
    py::object first = steps[0];
    if (equals(tc::attr(first, "step_type"), step_type("LOAD"))) return first;
    return py::none();
}

// The two results differ in ownership. With LOAD, SORT, FILTER the caller gets a new list of SORT,
// FILTER, and changing it leaves the worksheet alone; with just SORT the caller gets the stored
// list itself, and changing it changes the worksheet.
py::object steps_without_load_step(py::handle self) {
    py::object steps = tc::attr(self, "step_list");
    if (load_step(self).is_none()) return steps;
    // PyList_GET_SIZE does no type check, so `step_list` has to be a real Python list.
    return steps[py::slice(1, PyList_GET_SIZE(steps.ptr()), 1)];
}

// Gives None both when there is no load step and when that step has no CONN_CONF entry. Otherwise
// the stored value goes through the factory, and the resulting record is returned without being
// written back to the step.
py::object load_step_conn_conf(py::handle self) {
    py::object step = load_step(self);
    if (step.is_none()) return py::none();
    py::object params = tc::attr(step, "step_params");
    py::object key = step_param("CONN_CONF");
    // Tested beforehand because subscripting a dictionary with a missing key would raise instead
    // of giving None.
    if (!has_key(params, key)) return py::none();
    return tc::lookup("tarvenacore.api_base", "ConnConfFactory").attr("create_or_get")(params[key]);
}

// Works in place on the step held in `step_list`: the CONN_CONF entry is overwritten by what
// `copy_secure` returns, so later readers of the step see that copy, and the worksheet keeps no
// second reference to the earlier value. Without a load step or a connection there is nothing to
// replace and the call returns quietly.
void secure_load_step(py::handle self) {
    py::object step = load_step(self);
    if (step.is_none()) return;
    py::object conf = load_step_conn_conf(self);
    if (conf.is_none()) return;
    tc::attr(step, "step_params")[step_param("CONN_CONF")] = conf.attr("copy_secure")();
}

// Edits the parameters of the recorded step directly. None means "leave as it is", so an entry
// cannot be reset to None through this method, and without a load step both arguments are dropped
// with no error.
void change_load_step(py::handle self, py::handle conn_conf, py::handle eng_conf) {
    py::object step = load_step(self);
    if (step.is_none()) return;
    py::object params = tc::attr(step, "step_params");
    if (!conn_conf.is_none()) params[step_param("CONN_CONF")] = conn_conf;
    if (!eng_conf.is_none()) params[step_param("NODE_ENG_CONF")] = eng_conf;
}

// A stored None reads as False, so callers that never set a real value still get a flag.
py::object get_busy(py::handle self) {
    py::object lock = tc::attr(self, "busy_internal_lock");
    tc::host_assert(!lock.is_none());
    // The guard stays in scope until the function returns, so both the read and the None test
    // happen while the lock is held.
    tc::TimedLock held(lock, "");
    py::object value = tc::attr(self, "busy_internal");
    if (value.is_none()) return py::bool_(false);
    return value;
}

// Stores the value as given, without converting it to a bool. The lock covers this one write;
// reading `busy` and then setting it takes the lock twice, so the pair is not one atomic step.
void set_busy(py::handle self, py::handle value) {
    py::object lock = tc::attr(self, "busy_internal_lock");
    tc::host_assert(!lock.is_none());
    tc::TimedLock held(lock, "");
    self.attr("busy_internal") = value;
}

// The first entry of the frame's shape: a frame of shape (200, 5) gives 200.
py::object row_count(py::handle self) {
    py::object df = tc::attr(self, "df");
    tc::host_assert(!df.is_none());
    return tc::attr(df, "shape")[py::int_(0)];
}

// Stores the frame first and deals with the step afterwards. The step is appended, so the
// `load_step` property finds it only if the list was empty before this call.
void load_df(py::handle self, py::handle df, py::handle load_step_arg) {
    tc::host_assert(!df.is_none(), "Dataframe to load = None");
    self.attr("df") = df;
    if (tc::truthy(tc::attr(self, "keep_original_df"))) {
        // The deep copy keeps later in-place changes of `df` away from `original_df`. When the
        // flag is off, `original_df` keeps whatever it held before.
        self.attr("original_df") = df.attr("copy")(py::arg("deep") = true);
    }
    // Without a step the frame is replaced but the recorded steps stay as they were.
    if (load_step_arg.is_none()) return;
    py::object params = tc::attr(load_step_arg, "step_params");
    py::object key = step_param("DF_DTYPE_DICT");
    // Column types already present in the step win; they are worked out from the frame only when
    // the entry is missing. They are written into the step's own parameters, so the caller's step
    // object changes too.
    if (!has_key(params, key)) {
        params[key] = tc::lookup("tarvenacore.computekit", "DataFrameUtil").attr("get_df_dtype_dict")(df);
    }
    tc::attr(self, "step_list").attr("append")(load_step_arg);
}

// Puts new empty frames in place instead of None, so `row_count` keeps working and gives 0
// afterwards.
void delete_frames(py::handle self) {
    py::object pd_frame = tc::lookup("pandas", "DataFrame");
    self.attr("df") = pd_frame();
    self.attr("original_df") = pd_frame();
}

py::object get_all_steps_dict_list(py::handle self) {
    // PySequence_List builds a new list, so the appends below do not add the export and
    // model-building steps to `step_list`. It returns a new reference, hence the steal, and a null
    // result on failure, hence the check.
    py::list steps = py::reinterpret_steal<py::list>(PySequence_List(tc::attr(self, "step_list").ptr()));
    if (!steps) throw py::error_already_set();
    py::object shallow = tc::lookup("copy", "copy");
    for (const char* name : {"export_data_step", "build_model_step"}) {
        py::object step = tc::attr(self, name);
        if (!step.is_none()) steps.append(shallow(step));
    }
    py::list out;
    // For the recorded steps this is the object's own `__dict__`, not a copy, so editing a
    // returned dictionary edits the step.
    for (py::handle step : steps) out.append(tc::attr(step, "__dict__"));
    return out;
}

// Decodes the code block of each RUN_CODE step and joins the distinct texts. Blocks A, B, A give
// A, two line feeds, B, two line feeds; no such step gives an empty string. Snippet steps are
// covered too, since `run_snippet` records them under the same kind.
py::object get_all_custom_code_to_review(py::handle self) {
    py::object out = py::str("");
    py::list taken;
    py::object run_code = step_type("RUN_CODE");
    py::object key = step_param("CODE_BLOCK");
    py::object decode = tc::lookup("base64", "b64decode");
    for (py::handle step : py::reinterpret_borrow<py::iterable>(tc::attr(self, "step_list"))) {
        // The kind decides, not the presence of a code block: SQL steps also carry a CODE_BLOCK
        // but are left out here.
        if (!equals(tc::attr(step, "step_type"), run_code)) continue;
        py::object block = tc::attr(step, "step_params")[key];
        py::object code = decode(block).attr("decode")("utf-8");
        bool seen = false;
        // Compares decoded texts one by one in a list, which keeps the order of first appearance.
        for (py::handle earlier : taken) {
            if (tc::text_equal(earlier, code)) {
                seen = true;
                break;
            }
        }
        if (seen) continue;
        out = out + code + py::str("\n\n");
        taken.append(code);
    }
    return out;
}

}  // namespace

// The helper calls sit between the other registrations because they add members to this same
// builder; `build` comes last, once all of them are in.
void register_worksheet(py::module_& m) {
    tc::ClassBuilder c(m, "Worksheet");
    c.doc("One worksheet: the sample frame and its loaded copy, the recorded steps (the load step first), "
          "the activity log, the column view states, the sampling settings and a busy flag.");
    c.init({tc::opt("sheetkit_name", tc::Str), {"keep_original_df", py::bool_(true)}}, worksheet_init,
           "An empty worksheet with a fresh identity. Only the two arguments may be given by position; "
           "further keyword arguments are ignored.",
           tc::VAR_ARGS | tc::VAR_KW);
    add_json_form(c);
    c.property("load_step", load_step, nullptr, "The first recorded step when it is a LOAD step, else None.");
    c.property("steps_without_load_step", steps_without_load_step, nullptr,
               "The recorded steps after the load step (the worksheet's own list when there is no load step).");
    c.property("load_step_conn_conf", load_step_conn_conf, nullptr,
               "The load step's connection record (converted on every read), or None.");
    c.method("secure_load_step", {}, secure_load_step,
             "Replaces the load step's connection by its copy without secrets.");
    c.method("change_load_step", {tc::opt("conn_conf"), tc::opt("eng_conf")}, change_load_step,
             "Sets the load step's connection and engine records (a None leaves its parameter as it is).");
    // Within this function this is the one property given a setter; the others pass nullptr in
    // that place.
    c.property("busy", get_busy, set_busy,
               "The busy flag, read and written under its lock (TimeoutError after 3 seconds).");
    c.property("row_count", row_count, nullptr, "Rows of the sample frame.");
    c.method("load_df", {"df", tc::opt("load_step", tc::Type::cls("tarvenacore.steps", "Step"))}, load_df,
             "Makes `df` the sample frame (keeping a deep copy as the original when asked to) and records "
             "`load_step` after the other steps, with the frame's column types.");
    c.method("delete", {}, delete_frames, "Drops both frames; everything else stays.");
    add_col_view_upkeep(c);
    c.method("get_all_custom_code_to_review", {}, get_all_custom_code_to_review,
             "Every distinct custom code block of the recorded steps, in order, each followed by two line feeds.");
    add_activity_text(c);
    c.method("get_all_steps_dict_list", {}, get_all_steps_dict_list,
             "The recorded steps, then the export and model-building steps, as their field dictionaries.");
    c.build();
}

}  // namespace sheetkit
