// Missing value step, and the refusal of the inferring variant that only a
// worker can carry out.
#include "tablecraft.hpp"

#include <utility>
#include <vector>

namespace tablecraft {
namespace {

bool technique_is(py::handle technique, const char* name) { return technique.equal(py::str(name)); }

// The custom value as an integer when it is a whole number, as a float when it
// is another number, otherwise as given.
py::object custom_fill_value(py::handle custom_value) {
    py::object builtins = py::module_::import("builtins");
    try {
        py::object as_float = builtins.attr("float")(custom_value);
        py::object as_int = builtins.attr("int")(as_float);
        if (as_int.equal(as_float)) return as_int;
        return as_float;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::reinterpret_borrow<py::object>(custom_value);
    }
}

// Numbers (booleans excluded); the nullable Int64 and Float64 count.
bool is_numeric(py::handle dtype) {
    py::object types = tc::module("pandas.api.types");
    return tc::truthy(types.attr("is_numeric_dtype")(dtype)) && !tc::truthy(types.attr("is_bool_dtype")(dtype));
}

py::object handle_missing(py::handle df, py::handle step) {
    py::object params = params_of(step);
    py::object technique = get_param(params, "HANDLE_MISSING_TECHNIQUE");
    py::object arr_column_name =
        has_param(params, "COLUMN_LIST") ? get_param(params, "COLUMN_LIST") : py::object(py::list());
    py::object custom_value =
        has_param(params, "HANDLE_MISSING_CUSTOM_VALUE") ? get_param(params, "HANDLE_MISSING_CUSTOM_VALUE") : py::object(py::str("0"));
    bool listed = py::len(arr_column_name) > 0;

    if (technique_is(technique, "delete")) {
        if (!listed) return tc::attr(df, "dropna")();
        return tc::attr(df, "dropna")(py::arg("subset") = arr_column_name);
    }
    if (technique_is(technique, "custom")) {
        py::object custom_val_to_use = custom_fill_value(custom_value);
        if (!listed) return tc::attr(df, "fillna")(py::arg("value") = custom_val_to_use);
        py::object filled = get_item(df, arr_column_name).attr("fillna")(py::arg("value") = custom_val_to_use);
        set_item(df, arr_column_name, filled);
        return py::reinterpret_borrow<py::object>(df);
    }
    // The technique is checked before any column changes.
    const char* known[] = {"minimum", "average", "maximum", "polynomial"};
    bool valid = false;
    for (const char* name : known) valid = valid || technique_is(technique, name);
    if (!valid) raise_named(PyExc_AttributeError, "Unknown technique ", technique);

    // Every new column is computed before the first one is assigned, so a
    // failure leaves the frame as it came.
    std::vector<std::pair<py::object, py::object>> updates;
    for (py::handle col_name : arr_column_name) {
        py::object column = get_item(df, col_name);
        py::object fill_with;
        if (is_numeric(column.attr("dtype"))) {
            if (technique_is(technique, "minimum")) {
                fill_with = column.attr("min")();
            } else if (technique_is(technique, "average")) {
                fill_with = column.attr("mean")();
            } else if (technique_is(technique, "maximum")) {
                fill_with = column.attr("max")();
            } else {
                column = column.attr("interpolate")(py::arg("method") = "polynomial", py::arg("order") = 3);
            }
        } else {
            fill_with = py::str("");
        }
        if (fill_with) column = column.attr("fillna")(py::arg("value") = fill_with);
        updates.emplace_back(py::reinterpret_borrow<py::object>(col_name), column);
    }
    for (auto& [name, column] : updates) set_item(df, name, column);
    return py::reinterpret_borrow<py::object>(df);
}

void handle_missing_infer(py::handle, py::handle) {
    tc::raise(PyExc_SystemError, "Handling missing values using AI (infer) requires a Worker");
}

}  // namespace

void add_missing_steps(tc::ClassBuilder& c) {
    c.staticmethod("_step_handle_missing", {"df", "step"}, handle_missing,
                   "Drops or fills missing values by HANDLE_MISSING_TECHNIQUE (delete, custom, minimum, average, "
                   "maximum, polynomial).");
    c.staticmethod("_step_node_handle_missing_infer", {"df", "step"}, handle_missing_infer,
                   "Always refused here: inferring missing values runs on a worker.");
}

}  // namespace tablecraft
