// Step.validate_step: whether a step carries the parameter keys its kind
// needs. Only the presence of keys and their number are looked at, never the
// values. The rules are always applied, also when the interpreter runs with
// assertions disabled: a step that breaks them must never be kept or run.
#include "steps.hpp"

#include <cstdint>

namespace steps {
namespace {

// One presence rule: a key that must be present, or either of two keys.
struct Presence {
    const char* key;
    const char* other = nullptr;  // either-or rule when set
};

enum class Further { NONE, JOIN_OPTIONAL, SPLIT_THIRD, MISSING_SECOND_THIRD, INFER_SECOND, SORT_SECOND };

constexpr long kNoLimit = -1;

struct KindRules {
    const char* kind;
    std::vector<Presence> presence;
    long min_count = 0;
    long max_count = kNoLimit;
    // Count message: with `exact_suffix` the kind, " step expects ", the
    // expected count and the suffix; otherwise the kind and `fixed_text`.
    const char* exact_suffix = nullptr;
    const char* fixed_text = nullptr;
    Further further = Further::NONE;
    bool snippet_rule = false;  // RUN_CODE: SNIPPET_PATH asks for SNIPPET_PARAMS
};

const std::vector<KindRules>& rules() {
    static const std::vector<KindRules> table = {
        {"LOAD", {{"CONN_CONF", "CONN_CONF_FILE"}}, 0, 3, nullptr, " step expects 3 or less, got "},
        {"NODE_MODEL_BUILD", {{"MODEL_CONF", "MODEL_CONF_FILE"}}, 1, 1, " parameter(s), got "},
        {"SAVE", {{"CONN_CONF", "CONN_CONF_FILE"}}, 1, 1, " parameter(s), got "},
        {"JOIN",
         {{"CONN_CONF", "CONN_CONF_FILE"},
          {"LEFT_KEY_COLUMN_NAME"},
          {"RIGHT_KEY_COLUMN_NAME"},
          {"JOIN_TECHNIQUE"},
          {"JOIN_SUFFIX_FOR_OVERLAP"},
          {"JOIN_SUMMARY_COLUMN"}},
         6, 9, nullptr, " step expects 6 to 9 parameters, got ", Further::JOIN_OPTIONAL},
        {"DELETE_COLUMNS", {{"COLUMN_LIST"}}, 1, 1, " parameter(s), got "},
        {"RENAME_COLUMN", {{"FROM_COLUMN_NAME"}, {"TO_COLUMN_NAME"}}, 2, 2, " parameters, got "},
        {"RENAME_COLUMNS", {{"COLUMNS_DICT"}}, 1, 1, " parameters, got "},
        {"CHANGE_COLUMN_TYPE", {{"COLUMN_NAME"}, {"COLUMN_TYPE"}}, 2, 2, " parameters, got "},
        {"RUN_FILTER", {{"FILTER_EXPRESSION"}}, 1, 1, " parameter, got "},
        {"RUN_FORMULA", {{"NEW_COLUMN_NAME"}, {"FORMULA_EXPRESSION"}}, 0, 4, nullptr,
         " step expects 4 or less parameters, got "},
        {"ONE_HOT", {{"COLUMN_NAME"}, {"COLUMN_PREFIX"}}, 2, 2, " parameters, got "},
        {"CATEGORICAL_MAP", {{"COLUMN_NAME"}, {"COLUMN_SUFFIX"}}, 2, 2, " parameters, got "},
        {"SPLIT_COLUMN", {{"COLUMN_NAME"}, {"SPLIT_USING"}}, 0, 3, nullptr,
         " step expects 3 or less parameters, got ", Further::SPLIT_THIRD},
        {"HANDLE_MISSING", {{"HANDLE_MISSING_TECHNIQUE"}}, 0, 3, nullptr,
         " step expects 3 or less parameters, got ", Further::MISSING_SECOND_THIRD},
        {"NODE_HANDLE_MISSING_INFER", {}, 0, 2, nullptr, " step expects 2 or less parameters, got ",
         Further::INFER_SECOND},
        {"PREDICT_API", {{"PREDICT_API_URL"}, {"PREDICT_API_TOKEN"}}},
        {"NODE_PREDICT", {{"NEW_COLUMN_NAME"}, {"COLUMN_LIST"}}},
        {"UPDATE_VALUES", {{"COLUMN_NAME"}, {"OLD_VALUE"}, {"NEW_VALUE"}}, 3, 3, " parameters, got "},
        {"RUN_CODE", {{"CODE_BLOCK"}}, 1, 5, nullptr, " step expects 1 to 5 parameters, got ", Further::NONE,
         true},
        {"RUN_SQL", {{"CODE_BLOCK"}, {"TABLE_NAME"}}, 2, 2, nullptr, " step expects 2 parameters, got "},
        {"SORT", {{"COLUMN_LIST"}}, 0, 2, nullptr, " step expects 2 or less parameters, got ",
         Further::SORT_SECOND},
        {"GROUP_BY", {{"COLUMN_LIST"}, {"GROUP_BY_AGG_DICT"}}, 2, 2, " parameters, got "},
        {"TIME_SAMPLE",
         {{"TIME_SAMPLE_DATE_COL"}, {"TIME_SAMPLE_SUMMARY_COL"}, {"TIME_SAMPLE_AGG_METHOD"}, {"TIME_SAMPLE_FREQUENCY"}},
         4, 4, " parameters, got "},
        // Saved worksheets may hold steps of the worker's SQL kind; they carry
        // the same keys as RUN_SQL and are read back under the same rules.
        {"NODE_RUN_SQL", {{"CODE_BLOCK"}, {"TABLE_NAME"}}, 2, 2, nullptr, " step expects 2 parameters, got "},
    };
    return table;
}

[[noreturn]] void refuse(const std::string& msg) { tc::raise(PyExc_AssertionError, msg); }

// A message that starts with the kind's text form (any text, lone surrogates
// included, so it is joined as Python text).
[[noreturn]] void refuse_for_kind(PyObject* type, const py::object& kind_text, const std::string& rest) {
    py::object msg = kind_text + py::str(rest);
    tc::raise_object(py::handle(type)(msg));
}

}  // namespace

void validate_step(py::handle self) {
    py::object params = tc::attr(self, "step_params");
    const Py_ssize_t count = PyObject_Length(params.ptr());
    if (count < 0) throw py::error_already_set();
    py::object kind = tc::attr(self, "step_type");
    py::object kinds = module_class("StepType");

    const KindRules* found = nullptr;
    for (const KindRules& r : rules()) {
        if (kind.equal(kinds.attr(r.kind))) {
            found = &r;
            break;
        }
    }
    if (!found) refuse_for_kind(PyExc_AttributeError, py::str("Unknown step type ") + tc::to_text(kind), "");

    auto has = [&](const char* key) { return params.contains(py::str(key)); };
    const py::str kind_text = tc::to_text(kind);
    const std::string count_text = std::to_string(count);

    for (const Presence& p : found->presence) {
        if (p.other) {
            if (!has(p.key) && !has(p.other)) {
                refuse(std::string("Must have step parameter ") + p.key + " or " + p.other);
            }
        } else if (!has(p.key)) {
            refuse(std::string("Step parameter ") + p.key + " is missing");
        }
    }
    if (found->snippet_rule && has("SNIPPET_PATH") && !has("SNIPPET_PARAMS")) {
        refuse("Step parameter SNIPPET_PARAMS is missing");
    }
    const bool below = count < found->min_count;
    const bool above = found->max_count != kNoLimit && count > found->max_count;
    if (below || above) {
        if (found->exact_suffix) {
            refuse_for_kind(PyExc_AssertionError, kind_text,
                            " step expects " + std::to_string(found->min_count) + found->exact_suffix + count_text);
        }
        refuse_for_kind(PyExc_AssertionError, kind_text, found->fixed_text + count_text);
    }
    switch (found->further) {
        case Further::NONE:
            break;
        case Further::JOIN_OPTIONAL:
            if (count > 6 && !has("NODE_ENG_CONF") && !has("RIGHT_SHEETKIT_UUID") && !has("RIGHT_SHEETKIT_NAME")) {
                refuse("Optional parameter(s) can only be NODE_ENG_CONF, RIGHT_SHEETKIT_UUID or RIGHT_SHEETKIT_NAME");
            }
            break;
        case Further::SPLIT_THIRD:
            if (count == 3 && !has("NUMBER_OF_SPLITS")) refuse("3rd step parameter can be NUMBER_OF_SPLITS");
            break;
        case Further::MISSING_SECOND_THIRD:
            if (count > 1 && !has("COLUMN_LIST") && !has("HANDLE_MISSING_CUSTOM_VALUE")) {
                refuse("2nd or 3rd parameters need to be COLUMN_LIST or HANDLE_MISSING_CUSTOM_VALUE");
            }
            break;
        case Further::INFER_SECOND:
            if (count == 2 && !has("COLUMN_LIST")) {
                refuse("2nd parameters need to be COLUMN_LIST, or there shouldn't be a 2nd parameter to apply to "
                       "all columns");
            }
            break;
        case Further::SORT_SECOND:
            if (count == 2 && !has("ASCENDING_LIST")) refuse("Second parameter can only be ASCENDING_LIST");
            break;
    }
}

}  // namespace steps
