// TableCraftC: the class with its shared members, the sorted formula
// catalogue of each runner, the engine query and the dispatch by step kind.
#include "tablecraft.hpp"

#include <array>
#include <utility>

namespace tablecraft {
namespace {

// Kind -> operation, compared in this order. The operations are looked up on
// the runner object at call time, so a subclass's own versions run.
constexpr std::array<std::pair<const char*, const char*>, 19> kDispatch{{
    {"SAVE", "_step_save"},
    {"JOIN", "_step_join"},
    {"DELETE_COLUMNS", "_step_delete_columns"},
    {"RENAME_COLUMN", "_step_rename_column"},
    {"RENAME_COLUMNS", "_step_rename_columns"},
    {"CHANGE_COLUMN_TYPE", "_step_change_column_type"},
    {"RUN_FILTER", "_step_run_filter"},
    {"RUN_FORMULA", "_step_run_formula"},
    {"ONE_HOT", "_step_one_hot"},
    {"CATEGORICAL_MAP", "_step_categorical_map"},
    {"SPLIT_COLUMN", "_step_split_column"},
    {"HANDLE_MISSING", "_step_handle_missing"},
    {"UPDATE_VALUES", "_step_update_values"},
    {"RUN_CODE", "_step_run_code"},
    {"RUN_SQL", "_step_run_sql"},
    {"SORT", "_step_sort"},
    {"GROUP_BY", "_step_group_by"},
    {"TIME_SAMPLE", "_step_time_sample"},
    {"PREDICT_API", "_step_predict_with_api"},
}};

// Clearing first lets the method be called again without doubling the entries, and anyone holding
// the list sees the new content.
void populate_arr_f(py::handle self) {
    py::object arr_f = tc::attr(self, "arr_f");
    arr_f.attr("clear")();
    py::object itemgetter = tc::module("operator").attr("itemgetter");
    py::object rows = tc::attr(tc::lookup("tarvenacore.tablecraft2", "TableCraftC2"), "arr_fn");
    // Element 1 of a catalogue row is the function name. sorted returns a new list, so the shared
    // arr_fn keeps its own order.
    py::object sorted_rows = py::module_::import("builtins").attr("sorted")(rows, py::arg("key") = itemgetter(1));
    py::object make = tc::lookup("tarvenacore.basekinds", "TRVFunction");
    for (py::handle row : sorted_rows) arr_f.attr("append")(make(row));
}

void init(py::handle self) {
    // The list has to exist before the next call, which clears and fills it in place. Making it
    // here gives each runner its own list, not one shared through the class.
    self.attr("arr_f") = py::list();
    // Called through the object, so a subclass that overrides populate_arr_f fills the list its
    // own way.
    tc::attr(self, "populate_arr_f")();
}

py::object get_eng(py::handle df) {
    return tc::attr(tc::lookup("tarvenacore.basekinds", "TRVEng"), "get_eng")(df);
}

// A missing kind and a worker kind are refused before the table is searched; the first matching
// entry then runs its operation and ends the search. A new kind needs an entry in kDispatch and a
// member of that name on the class.
py::object run_step(py::handle self, py::handle df, py::handle step) {
    py::object step_type = tc::attr(step, "step_type");
    tc::host_assert(!step_type.is_none());
    // The text serves the prefix test and the error message; the match below compares the step's
    // kind itself.
    py::str kind_text = tc::to_text(step_type);
    // Worker steps are refused whatever the interpreter's assertion setting.
    if (tc::truthy(kind_text.attr("startswith")("NODE_"))) {
        tc::raise(PyExc_AssertionError, "Worker steps need to be run in the child class at the Worker");
    }
    for (const auto& [member, op] : kDispatch) {
        if (!step_type.equal(kind(member))) continue;
        py::object operation = tc::attr(self, op);
        if (std::string_view(member) == "RUN_SQL") {
            // The arguments go by name here, so the SQL operation, a subclass's version included,
            // must keep the parameter names table__4__sql and step.
            return operation(py::arg("table__4__sql") = df, py::arg("step") = step);
        }
        py::object result = operation(df, step);
        // Saving gives no frame back, so the incoming one is returned for the next step to work
        // on; whatever an override returns is ignored.
        if (std::string_view(member) == "SAVE") return py::reinterpret_borrow<py::object>(df);
        return result;
    }
    tc::raise(PyExc_AttributeError, py::str("Unknown step ") + kind_text);
}

}  // namespace

void register_runner(py::module_& m) {
    tc::ClassBuilder c(m, "TableCraftC");
    c.doc("Applies one recorded data-preparation step to a frame of any engine and returns the "
          "resulting frame; also samples frames and tells which steps need a worker.");
    c.attr("logger", tc::logger("CORE"));
    // Finds a function name in capitals together with its opening bracket: "LOG10(" and "T.TEST("
    // match, "sum(" does not.
    c.attr("FORMULA_REGEX", py::str("[A-Z]+[A-Z0-9\\.\\_]*\\("));
    py::dict annotations;
    // Declares the type only and sets no value: arr_f exists once init has run on a runner.
    annotations["arr_f"] = tc::module("typing").attr("List")[tc::lookup("tarvenacore.basekinds", "TRVFunction")];
    c.attr("__annotations__", annotations);

    c.init({}, init, "A runner with its own formula catalogue list, sorted by function name.");
    c.staticmethod("get_eng", {"df"}, get_eng, "The engine whose library holds the frame.");
    c.method("populate_arr_f", {}, populate_arr_f,
             "Refills arr_f (the same list object) from the formula catalogue, sorted by function name.");
    c.method("run_step", {"df", "step"}, run_step,
             "Applies the step to the frame by the operation of its kind and returns the resulting frame.");
    // These calls supply the operations that kDispatch names; add_predict_step, for one, adds
    // _step_predict_with_api. A name without its member fails only when a step of that kind runs.
    add_column_steps(c);
    add_save_join_steps(c);
    add_encoding_steps(c);
    add_split_step(c);
    add_missing_steps(c);
    add_update_step(c);
    add_sql_step(c);
    add_order_steps(c);
    add_predict_step(c);
    add_compression(c);
    add_sampling(c);
    add_worker_analysis(c);
    add_formula_rewriting(c);
    add_formula_evaluation(c);
    add_filter_step(c);
    add_custom_code_step(c);
    add_spark_naming(c);
    c.build();
}

}  // namespace tablecraft
