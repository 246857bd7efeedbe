// Step.get_friendly_name: one readable sentence for a recorded step, built
// from its kind and parameters alone. A step whose parameters do not fit its
// kind is described by its kind's name, after one line on standard output.
#include "steps.hpp"

#include <string>

namespace steps {
namespace {

// Turns one step into text. The helpers let Python errors escape as exceptions, and
// get_friendly_name relies on that to notice parameters that do not fit the kind.
class Describer {
public:
    explicit Describer(py::handle step) : step_(step) {}

    py::str sentence();

private:
    // A borrowed handle that holds no reference, so the step must outlive the Describer.
    // get_friendly_name creates one only for the length of a call.
    py::handle step_;

    // The comparison uses Python equality, and the members are texts, so a step whose kind is
    // stored as the plain text "SORT" is recognised too.
    bool is(const char* member) {
        return tc::attr(step_, "step_type").equal(tc::attr(module_class("StepType"), member));
    }
    py::object key(const char* name) { return tc::attr(module_class("StepParam"), name); }
    // Read afresh at every access.
    py::object params() { return tc::attr(step_, "step_params"); }
    bool has(const char* name) {
        int r = PySequence_Contains(params().ptr(), key(name).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    // A missing key raises KeyError here. Required parameters are therefore read with get alone,
    // while optional ones are tested with has first.
    py::object get(const char* name) {
        PyObject* r = PyObject_GetItem(params().ptr(), key(name).ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    static py::str text(py::handle v) { return tc::to_text(v); }
    // Each part is turned into text before joining, so callers may pass numbers or other objects
    // as they are.
    static py::str cat(std::initializer_list<py::object> parts) {
        py::list items;
        for (const py::object& p : parts) items.append(text(p));
        return py::str("").attr("join")(items);
    }
    // Items taken by position, ", " only between two of them.
    static py::str joined(py::handle seq) {
        size_t n = py::len(seq);
        py::list items;
        for (size_t i = 0; i < n; ++i) {
            // PySequence_GetItem returns a new reference, which is why the item is taken over with
            // reinterpret_steal below. Borrowing it would leak one reference per item.
            PyObject* item = PySequence_GetItem(seq.ptr(), static_cast<Py_ssize_t>(i));
            if (!item) throw py::error_already_set();
            items.append(text(py::reinterpret_steal<py::object>(item)));
            if (i + 1 < n) items.append(py::str(", "));
        }
        return py::str("").attr("join")(items);
    }
    // Line breaks become spaces before the ends are trimmed, so "a > 1\nand b < 2\n" is shown as
    // "a > 1 and b < 2".
    static py::str cleaned(py::handle v) {
        return text(text(v).attr("replace")("\n", " ").attr("strip")());
    }
    // Text that is not valid base64 or not valid UTF-8 raises, and the step is then described by
    // its kind's name.
    static py::str decoded(py::handle b64) {
        return text(tc::module("base64").attr("b64decode")(b64).attr("decode")("utf-8"));
    }
    // An absent or empty column list leaves the head unchanged. With the columns a and b it
    // becomes the head followed by " for column(s): a, b".
    py::str column_part(py::str head) {
        if (has("COLUMN_LIST")) {
            py::object columns = get("COLUMN_LIST");
            if (py::len(columns) > 0) return cat({head, py::str(" for column(s): "), joined(columns)});
        }
        return head;
    }
    // CONN_CONF wins when both keys are present, and CONN_CONF_FILE is required when it is absent.
    // Only loading passes the settings through the factory, so for saving the stored object itself
    // must have friendly_long_desc.
    py::str load_or_save(const char* verb, bool through_factory) {
        if (has("CONN_CONF")) {
            py::object conf = get("CONN_CONF");
            if (through_factory) conf = tc::attr(tc::lookup("tarvenacore.api_base", "ConnConfFactory"), "create_or_get")(conf);
            return cat({py::str(std::string(verb) + " "), tc::attr(conf, "friendly_long_desc")});
        }
        return cat({py::str(std::string(verb) + " using conn file "), get("CONN_CONF_FILE")});
    }
};

py::str Describer::sentence() {
    if (is("LOAD")) return load_or_save("Loading", true);
    if (is("SAVE")) return load_or_save("Saving", false);
    if (is("JOIN")) {
        // The values are read before the sentence is put together, so when several keys are
        // missing, the order of these reads decides which one the printed line reports.
        py::object left = get("LEFT_KEY_COLUMN_NAME");
        py::object right = get("RIGHT_KEY_COLUMN_NAME");
        py::object technique = get("JOIN_TECHNIQUE");
        return cat({technique, py::str(" join "), left, py::str(" to "), right});
    }
    if (is("DELETE_COLUMNS")) {
        py::object columns = get("COLUMN_LIST");
        py::str head(py::len(columns) == 1 ? "Delete column " : "Delete columns ");
        return cat({head, joined(columns)});
    }
    if (is("RENAME_COLUMN")) {
        return cat({py::str("Rename column "), get("FROM_COLUMN_NAME"), py::str(" to "), get("TO_COLUMN_NAME")});
    }
    if (is("RENAME_COLUMNS")) {
        py::object mapping = get("COLUMNS_DICT");
        tc::check_exact(mapping, &PyDict_Type, "COLUMNS_DICT");
        // The keys are copied into a list before the loop. A mapping of a to x and b to y gives
        // "Rename columns a to x, b to y".
        py::list keys = py::reinterpret_borrow<py::dict>(mapping).attr("keys")();
        py::list pairs;
        for (py::handle k : keys) pairs.append(cat({py::reinterpret_borrow<py::object>(k), py::str(" to "), mapping[k]}));
        return cat({py::str("Rename columns "), joined(pairs)});
    }
    if (is("CHANGE_COLUMN_TYPE")) {
        return cat({py::str("Change column "), get("COLUMN_NAME"), py::str(" type to "), get("COLUMN_TYPE")});
    }
    if (is("RUN_FILTER")) return cat({py::str("Filter with: "), cleaned(get("FILTER_EXPRESSION"))});
    if (is("RUN_FORMULA")) {
        py::object name = get("NEW_COLUMN_NAME");
        py::object expression = get("FORMULA_EXPRESSION");
        py::str out = cat({py::str("Formula: "), name, py::str("="), cleaned(expression)});
        if (has("FORMULA_RETURN_TYPE")) {
            py::object return_type = get("FORMULA_RETURN_TYPE");
            // None must be tested before the length, since len(None) raises. An empty text is
            // shown as "auto", while None goes on as it is to the text conversion.
            py::object shown = (!return_type.is_none() && py::len(return_type) == 0) ? py::object(py::str("auto")) : return_type;
            out = cat({out, py::str(" Return Type: "), shown});
        }
        return out;
    }
    if (is("ONE_HOT")) {
        return cat({py::str("One Hot Encoding for "), get("COLUMN_NAME"), py::str(" using prefix "), get("COLUMN_PREFIX")});
    }
    if (is("CATEGORICAL_MAP")) {
        return cat({py::str("Categorical Mapping for "), get("COLUMN_NAME"), py::str(" using suffix "),
                    get("COLUMN_SUFFIX")});
    }
    if (is("SPLIT_COLUMN")) {
        py::object column = get("COLUMN_NAME");
        py::object using_text = get("SPLIT_USING");
        py::str out = cat({py::str("Splitting column for "), column, py::str(" using '"), using_text, py::str("'")});
        if (has("NUMBER_OF_SPLITS")) {
            py::object splits = get("NUMBER_OF_SPLITS");
            // The comparison is Python's and returns -1 on error, for instance when the value is a
            // text. A count of 0 is shown, while -1 and lower are left out.
            int greater = PyObject_RichCompareBool(splits.ptr(), py::int_(-1).ptr(), Py_GT);
            if (greater < 0) throw py::error_already_set();
            if (greater) out = cat({out, py::str(" number of splits: "), splits});
        }
        return out;
    }
    if (is("HANDLE_MISSING")) {
        py::str out = column_part(cat({py::str("Handling missing values with technique: "), get("HANDLE_MISSING_TECHNIQUE")}));
        if (has("HANDLE_MISSING_CUSTOM_VALUE")) {
            // The value is converted to text before its length is tested, so the number 0 is shown
            // as "0" and only an empty text is left out.
            py::str custom = text(get("HANDLE_MISSING_CUSTOM_VALUE"));
            if (py::len(custom) > 0) out = cat({out, py::str(" custom_value: "), custom});
        }
        return out;
    }
    if (is("NODE_HANDLE_MISSING_INFER")) return column_part(py::str("Handling missing values using AI (infer)"));
    if (is("PREDICT_API")) {
        py::str out("Predicting using API");
        if (has("PREDICT_API_URL")) out = cat({out, py::str(" URL: "), get("PREDICT_API_URL")});
        return out;
    }
    if (is("NODE_PREDICT")) {
        py::str out("Predicting using AI/ML model ");
        if (has("NODE_MODEL_MLFLOW_MODEL_URI")) out = cat({out, get("NODE_MODEL_MLFLOW_MODEL_URI")});
        if (has("MODEL_CONF_FILE")) out = cat({out, get("MODEL_CONF_FILE")});
        return out;
    }
    if (is("UPDATE_VALUES")) {
        return cat({py::str("Update values "), get("COLUMN_NAME"), py::str(" from value: "), get("OLD_VALUE"),
                    py::str(" to value: "), get("NEW_VALUE")});
    }
    if (is("RUN_CODE")) {
        // A snippet path takes precedence over the code: the name comes from the file name and
        // CODE_BLOCK is not read. Without a path, the step is named after the function that
        // get_last_function_name finds in the decoded code.
        if (has("SNIPPET_PATH")) {
            py::object meta = tc::lookup("tarvenacore.recipebox", "SnippetMeta");
            py::object file_name = meta.attr("get_file_name")(get("SNIPPET_PATH"));
            return cat({py::str("Snippet: "), meta.attr("get_name_for_users")(file_name)});
        }
        py::str code = decoded(get("CODE_BLOCK"));
        py::object name = tc::attr(tc::lookup("tarvenacore.util", "CodeMetaUtil"), "get_last_function_name")(code);
        return cat({py::str("Run custom code "), name, py::str("()")});
    }
    if (is("RUN_SQL")) {
        py::str query = decoded(get("CODE_BLOCK"));
        py::ssize_t n = static_cast<py::ssize_t>(py::len(query));
        // Only the first and last 15 characters of a long query are kept. One of 40 characters
        // becomes 15 + 5 + 15 = 35 with the " ... " between them, and one of exactly 30 stays
        // whole.
        if (n > 30) {
            query = cat({query[py::slice(0, 15, 1)], py::str(" ... "), query[py::slice(n - 15, n, 1)]});
        }
        // Line breaks are removed after the cut, so they count towards the 30 characters and the
        // text shown can be shorter than the cut pieces.
        query = text(query.attr("replace")("\n", ""));
        return cat({py::str("Run SQL Query ("), query, py::str(")")});
    }
    if (is("SORT")) {
        py::object columns = get("COLUMN_LIST");
        py::object ascending = has("ASCENDING_LIST") ? get("ASCENDING_LIST") : py::object(py::list());
        size_t n = py::len(columns);
        // A missing or empty flag list means that every column sorts upwards. Otherwise flags pair
        // with columns by position, so [a, b] with [True, False] gives "Sort a Ascending, b
        // Descending". A flag list that is too short raises, and the step falls back to its kind's
        // name.
        bool all_ascending = py::len(ascending) == 0;
        py::list items;
        for (size_t i = 0; i < n; ++i) {
            py::object column = columns[py::int_(i)];
            bool up = all_ascending || tc::truthy(ascending[py::int_(i)]);
            items.append(cat({column, py::str(up ? " Ascending" : " Descending")}));
        }
        return cat({py::str("Sort "), joined(items)});
    }
    if (is("GROUP_BY")) {
        // The column list is not passed through joined here, so it appears in the list's own text
        // form.
        return cat({py::str("Group by "), get("COLUMN_LIST"), py::str(" and summarize using "), get("GROUP_BY_AGG_DICT")});
    }
    if (is("TIME_SAMPLE")) {
        py::object date = get("TIME_SAMPLE_DATE_COL");
        py::object summary = get("TIME_SAMPLE_SUMMARY_COL");
        py::object method = get("TIME_SAMPLE_AGG_METHOD");
        py::object frequency = get("TIME_SAMPLE_FREQUENCY");
        return cat({py::str("Time interval for "), date, py::str(" summarizing "), summary, py::str(" wth "), method,
                    py::str(" by "), frequency, py::str(" frequency")});
    }
    // Reached by kinds that have no branch above, such as NODE_MODEL_BUILD and NODE_RUN_SQL. This
    // is a normal result, and nothing is printed for it.
    return py::str("Unknown step type");
}

py::object get_friendly_name(py::handle self) {
    try {
        return Describer(self).sentence();
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and
        // can still stop the program.
        if (tc::must_propagate(e) || !e.matches(PyExc_Exception)) throw;
        tc::print_stdout(py::make_tuple(py::str("Could not get friendly name: ") + tc::to_text(e.value())));
        // This read is outside the try block, so a step without a step_type raises to the caller.
        return tc::to_text(tc::attr(self, "step_type"));
    }
}

}  // namespace

void add_friendly_name(tc::ClassBuilder& c) {
    c.method("get_friendly_name", {}, get_friendly_name,
             "One readable sentence describing the step; the kind's name when its parameters do not fit.");
}

}  // namespace steps
