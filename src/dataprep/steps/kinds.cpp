// StepType and StepParam: text-valued enumerations whose every member is the
// text of its own name, so a kind or a parameter key survives a trip through
// JSON text and a text key finds the same dictionary entry as its member.
#include "steps.hpp"

namespace steps {
namespace {

const std::vector<const char*> kStepTypes = {
    "LOAD",          "SAVE",          "JOIN",           "DELETE_COLUMNS",
    "RENAME_COLUMN", "RENAME_COLUMNS", "CHANGE_COLUMN_TYPE", "RUN_FILTER",
    "RUN_FORMULA",   "ONE_HOT",       "CATEGORICAL_MAP", "SPLIT_COLUMN",
    "HANDLE_MISSING", "UPDATE_VALUES", "RUN_CODE",       "SORT",
    "GROUP_BY",      "TIME_SAMPLE",   "PREDICT_API",    "RUN_SQL",
    "NODE_HANDLE_MISSING_INFER", "NODE_PREDICT", "NODE_MODEL_BUILD", "NODE_RUN_SQL",
};

const std::vector<const char*> kStepParams = {
    "CONN_CONF",
    "CONN_CONF_FILE",
    "NODE_ENG_CONF",
    "COLUMN_NAME",
    "NEW_COLUMN_NAME",
    "COLUMN_LIST",
    "MODEL_COLUMN_LIST",
    "FROM_COLUMN_NAME",
    "TO_COLUMN_NAME",
    "COLUMNS_DICT",
    "COLUMN_TYPE",
    "FILTER_EXPRESSION",
    "FORMULA_EXPRESSION",
    "FORMULA_RETURN_TYPE",
    "COLUMN_PREFIX",
    "COLUMN_SUFFIX",
    "SPLIT_USING",
    "NUMBER_OF_SPLITS",
    "HANDLE_MISSING_TECHNIQUE",
    "HANDLE_MISSING_CUSTOM_VALUE",
    "OLD_VALUE",
    "NEW_VALUE",
    "CODE_BLOCK",
    "TABLE_NAME",
    "COMPRESSION_ALGO",
    "DF_DTYPE_DICT",
    "ASCENDING_LIST",
    "GROUP_BY_AGG_DICT",
    "SNIPPET_PATH",
    "SNIPPET_PARAMS",
    "TIME_SAMPLE_DATE_COL",
    "TIME_SAMPLE_SUMMARY_COL",
    "TIME_SAMPLE_AGG_METHOD",
    "TIME_SAMPLE_FREQUENCY",
    "PREDICT_API_URL",
    "PREDICT_API_TOKEN",
    "PREDICT_API_BATCH_SIZE",
    "PREDICT_API_MODEL_ID",
    "PREDICT_API_GROUND_TRUTH_COL",
    "LEFT_KEY_COLUMN_NAME",
    "RIGHT_SHEETKIT_UUID",
    "RIGHT_SHEETKIT_NAME",
    "RIGHT_KEY_COLUMN_NAME",
    "JOIN_TECHNIQUE",
    "JOIN_SUFFIX_FOR_OVERLAP",
    "JOIN_SUMMARY_COLUMN",
    "NODE_MODEL_MLFLOW_MODEL_URI",
    "MODEL_CONF",
    "MODEL_CONF_FILE",
    "MODEL_FORECAST_HORIZON",
    "MODEL_PROBLEM_TYPE",
};

// Whether the text form of `step_type` is exactly "LOAD" (a plain text is
// taken as it is, so "load" is no load kind).
py::object is_load_step(py::handle step_type) {
    return py::bool_(tc::text_equal(tc::to_text(step_type), py::str("LOAD")));
}

}  // namespace

void register_step_kinds(py::module_& m) {
    tc::ClassBuilder kinds = tc::str_enum(m, "StepType", kStepTypes);
    kinds.doc("The kinds of recorded data-preparation steps; each member is the text of its name.");
    tc::add_from_value(kinds);
    py::object enum_base = py::module_::import("enum").attr("Enum");
    py::object text_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object bool_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object text_or_enum = py::module_::import("typing").attr("Union")[py::make_tuple(text_type, enum_base)];
    kinds.annotate("from_value", {{"value", text_or_enum}, {"return", enum_base}});
    tc::add_upper_str(kinds);
    kinds.staticmethod("is_load_step", {"step_type"}, is_load_step,
                       "Whether `step_type` names the load kind (its text form is exactly LOAD).");
    kinds.annotate("is_load_step", {{"step_type", py::str("StepType")}, {"return", bool_type}});
    kinds.build();

    tc::ClassBuilder params = tc::str_enum(m, "StepParam", kStepParams);
    params.doc("The keys under which a step keeps its parameters; each member is the text of its name.");
    tc::add_from_value(params);
    params.annotate("from_value", {{"value", text_or_enum}, {"return", enum_base}});
    tc::add_upper_str(params);
    params.build();
}

}  // namespace steps
