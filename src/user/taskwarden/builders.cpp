// The step builders of the column-shaping, value, ordering and grouping
// steps: each checks its arguments' declared types (the binder does that, in
// argument order), builds one Step of its kind with its parameter keys in a
// fixed order, and hands it to the handle's own `run_step`.
#include "taskwarden.hpp"

#include <utility>
#include <vector>

namespace taskwarden {
namespace {

using KeyValues = std::vector<std::pair<const char*, py::handle>>;

// The common path of all builders here. The names in `params` are attribute names of StepParam,
// and `kind` is one of StepType; both are looked up when the call is made, so a misspelling is not
// noticed by the compiler. The handles are borrowed from the caller's arguments and need to live
// only for this call, since the dictionary takes its own references.
void build_and_run(py::handle self, const char* kind, const KeyValues& params) {
    py::dict step_params;
    py::object keys = name("StepParam");
    // A Python dictionary keeps insertion order, so the order of the braces in each builder
    // becomes the order in the step: `rename_column` gives FROM_COLUMN_NAME, then TO_COLUMN_NAME.
    for (const auto& kv : params) step_params[tc::attr(keys, kv.first)] = kv.second;
    py::object step = name("Step")(tc::attr(name("StepType"), kind), step_params);
    // Called through the Python attribute, so a `run_step` overridden in a subclass is used. Its
    // result is dropped, and an exception from it passes on to the caller of the builder.
    self.attr("run_step")(step);
}

// The list goes into the step as the same object the caller passed; neither its length nor its
// names are checked here.
void delete_columns(py::handle self, py::handle column_list) {
    build_and_run(self, "DELETE_COLUMNS", {{"COLUMN_LIST", column_list}});
}

void rename_column(py::handle self, py::handle from_name, py::handle to_name) {
    build_and_run(self, "RENAME_COLUMN", {{"FROM_COLUMN_NAME", from_name}, {"TO_COLUMN_NAME", to_name}});
}

// All renames travel in one step: a dictionary with two entries makes one RENAME_COLUMNS step,
// where `rename_column` would make two.
void rename_columns(py::handle self, py::handle columns_dict) {
    build_and_run(self, "RENAME_COLUMNS", {{"COLUMNS_DICT", columns_dict}});
}

// The type name is forwarded unchecked, so an unknown one is not caught at this point.
void change_column_type(py::handle self, py::handle column_name, py::handle column_type) {
    build_and_run(self, "CHANGE_COLUMN_TYPE", {{"COLUMN_NAME", column_name}, {"COLUMN_TYPE", column_type}});
}

// The condition is passed on as text and not parsed here.
void filter_rows(py::handle self, py::handle filter_expression) {
    build_and_run(self, "RUN_FILTER", {{"FILTER_EXPRESSION", filter_expression}});
}

void one_hot(py::handle self, py::handle column_name, py::handle column_prefix) {
    build_and_run(self, "ONE_HOT", {{"COLUMN_NAME", column_name}, {"COLUMN_PREFIX", column_prefix}});
}

// Same shape as `one_hot` but with COLUMN_SUFFIX as second key: column "color" with suffix "id" is
// meant to fill color_id.
void categorical_map(py::handle self, py::handle column_name, py::handle column_suffix) {
    build_and_run(self, "CATEGORICAL_MAP", {{"COLUMN_NAME", column_name}, {"COLUMN_SUFFIX", column_suffix}});
}

void split_column(py::handle self, py::handle column_name, py::handle split_using) {
    build_and_run(self, "SPLIT_COLUMN", {{"COLUMN_NAME", column_name}, {"SPLIT_USING", split_using}});
}

// All three parameters are sent whatever the technique is, so the step also carries `custom_value`
// for techniques such as "delete", and the caller has to pass a string there in any case.
void handle_missing(py::handle self, py::handle technique, py::handle column_list, py::handle custom_value) {
    build_and_run(self, "HANDLE_MISSING", {{"HANDLE_MISSING_TECHNIQUE", technique},
                                           {"COLUMN_LIST", column_list},
                                           {"HANDLE_MISSING_CUSTOM_VALUE", custom_value}});
}

// Makes sure the step holds exactly one flag per column. For three columns, a missing `ascending`
// becomes three True flags, and three given flags pass unchanged. Two flags do not match, so a
// warning is logged and the given flags are discarded as a whole rather than padded.
void sort_column(py::handle self, py::handle column_list, py::handle ascending) {
    py::object flags = py::reinterpret_borrow<py::object>(ascending);
    size_t columns = py::len(column_list);
    // The None test comes first because taking the length of None would raise. An empty list is
    // not treated like None: with one or more columns it counts as a mismatch and is warned about.
    if (!flags.is_none() && py::len(flags) != columns) {
        tc::log(logger(self), "warning",
                "sort_column: ascending holds " + std::to_string(py::len(flags)) + " flags for " +
                    std::to_string(columns) + " columns; every column sorts ascending");
        // Falls back to the same state as an omitted argument, so the block below fills the flags
        // for both cases.
        flags = py::none();
    }
    if (flags.is_none()) {
        py::list all_true;
        for (size_t i = 0; i < columns; ++i) all_true.append(py::bool_(true));
        flags = all_true;
    }
    build_and_run(self, "SORT", {{"COLUMN_LIST", column_list}, {"ASCENDING_LIST", flags}});
}

// The grouping columns go under COLUMN_LIST, the same key that the delete, missing-value and sort
// steps use; the kind of the step tells what the list means.
void group_by_column(py::handle self, py::handle columns, py::handle aggregation) {
    build_and_run(self, "GROUP_BY", {{"COLUMN_LIST", columns}, {"GROUP_BY_AGG_DICT", aggregation}});
}

// Uses its own TIME_SAMPLE_ keys, not COLUMN_NAME, because the step names two columns with
// different parts to play: the date column and the one being summarised.
void time_sample(py::handle self, py::handle date_column, py::handle summary_column, py::handle summary_method,
                 py::handle frequency) {
    build_and_run(self, "TIME_SAMPLE", {{"TIME_SAMPLE_DATE_COL", date_column},
                                        {"TIME_SAMPLE_SUMMARY_COL", summary_column},
                                        {"TIME_SAMPLE_AGG_METHOD", summary_method},
                                        {"TIME_SAMPLE_FREQUENCY", frequency}});
}

// Both values are strings whatever the column holds: replacing 5 by 7 in a number column takes "5"
// and "7", and no conversion happens here.
void update_values(py::handle self, py::handle column_name, py::handle old_value, py::handle new_value) {
    build_and_run(self, "UPDATE_VALUES",
                  {{"COLUMN_NAME", column_name}, {"OLD_VALUE", old_value}, {"NEW_VALUE", new_value}});
}

// The expression is forwarded as text, and whether the target column already exists is not checked
// here.
void run_formula(py::handle self, py::handle new_column_name, py::handle formula_expression) {
    build_and_run(self, "RUN_FORMULA",
                  {{"NEW_COLUMN_NAME", new_column_name}, {"FORMULA_EXPRESSION", formula_expression}});
}

}  // namespace

// Each argument list must stay in the order of the C++ parameters of its function: these take
// plain handles, so two swapped strings would pass the type checks and end up under the wrong
// keys.
void add_builder_ops(tc::ClassBuilder& c) {
    c.method("delete_columns", {{"column_list", tc::List}}, delete_columns,
             "Runs a step that deletes the listed columns.");
    c.method("rename_column", {{"from_column_name", tc::Str}, {"to_column_name", tc::Str}}, rename_column,
             "Runs a step that gives one column a new name.");
    c.method("rename_columns", {{"columns_dict", tc::Dict}}, rename_columns,
             "Runs a step that renames columns (current name -> new name).");
    c.method("change_column_type", {{"column_name", tc::Str}, {"column_type", tc::Str}}, change_column_type,
             "Runs a step that converts a column to \"Text\", \"String\", \"Integer\", \"Decimal\", \"Double\", "
             "\"Date Time\", \"DateTime\" or \"Boolean\".");
    // The Python name is `filter`, while the function behind it is `filter_rows` and the step kind
    // is RUN_FILTER.
    c.method("filter", {{"filter_expression", tc::Str}}, filter_rows,
             "Runs a step that keeps the rows satisfying the condition (columns written col[name]).");
    c.method("one_hot", {{"column_name", tc::Str}, {"column_prefix", tc::Str}}, one_hot,
             "Runs a one-hot encoding step (indicator columns named with the prefix).");
    c.method("categorical_map", {{"column_name", tc::Str}, {"column_suffix", tc::Str}}, categorical_map,
             "Runs a step that numbers the column's categories into <column>_<suffix>.");
    c.method("split_column", {{"column_name", tc::Str}, {"split_using", tc::Str}}, split_column,
             "Runs a step that splits a text column at the separator into <column>_1, <column>_2, ...");
    c.method("handle_missing", {{"technique", tc::Str}, {"column_list", tc::List}, {"custom_value", tc::Str}},
             handle_missing,
             "Runs a missing-value step: \"delete\", \"custom\", \"minimum\", \"average\", \"maximum\" or "
             "\"polynomial\" over the listed columns (every column for an empty list with delete and custom).");
    // An omitted `ascending` reaches `sort_column` as None, which it turns into ascending flags
    // for all columns.
    c.method("sort_column", {{"column_list", tc::List}, tc::opt("ascending", tc::List)}, sort_column,
             "Runs a sorting step; `ascending` holds one flag per column (all ascending when None; a list of "
             "another length is replaced by all ascending, with a warning).");
    c.method("group_by_column", {{"columns", tc::List}, {"aggregation", tc::Dict}}, group_by_column,
             "Runs a grouping step: group by `columns`, aggregate by `aggregation` (column -> list of aggregations).");
    c.method("time_sample",
             {{"date_column", tc::Str}, {"summary_column", tc::Str}, {"summary_method", tc::Str},
              {"frequency", tc::Str}},
             time_sample, "Runs a time-sampling step: summarise `summary_column` per period of `frequency`.");
    c.method("update_values", {{"column_name", tc::Str}, {"old_value", tc::Str}, {"new_value", tc::Str}},
             update_values, "Runs a step that replaces a value of a column (converted on the worker).");
    c.method("run_formula", {{"new_column_name", tc::Str}, {"formula_expression", tc::Str}}, run_formula,
             "Runs a formula step that fills (or replaces) a column.");
}

}  // namespace taskwarden
