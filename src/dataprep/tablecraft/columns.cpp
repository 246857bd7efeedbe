// Column steps: deletion, renaming one or several columns, changing a
// column's type.
#include "tablecraft.hpp"

namespace tablecraft {
namespace {

py::object delete_columns(py::handle df, py::handle step) {
    py::object columns = get_param(params_of(step), "COLUMN_LIST");
    return tc::attr(df, "drop")(py::arg("columns") = columns);
}

// Both names go into the mapping as get_param returns them, with no conversion to text. In pandas
// a FROM_COLUMN_NAME that the frame lacks raises nothing, as rename ignores unknown labels by
// default.
py::object rename_column(py::handle df, py::handle step) {
    py::object params = params_of(step);
    py::object from = get_param(params, "FROM_COLUMN_NAME");
    py::object to = get_param(params, "TO_COLUMN_NAME");
    py::dict mapping;
    set_item(mapping, from, to);
    return tc::attr(df, "rename")(py::arg("columns") = mapping);
}

py::object rename_columns(py::handle df, py::handle step) {
    py::object mapping = get_param(params_of(step), "COLUMNS_DICT");
    return tc::attr(df, "rename")(py::arg("columns") = mapping);
}

// The frame module of an engine, or the engine error.
py::object frame_module(py::handle engine) {
    if (is_engine(engine, "PANDAS")) return tc::module("pandas");
    if (is_engine(engine, "DASK")) return tc::module("dask.dataframe");
    if (is_engine(engine, "RAPIDS")) return tc::module("cudf");
    if (is_engine(engine, "RAPIDS_DASK")) return tc::module("dask_cudf");
    if (is_engine(engine, "SPARK")) return tc::module("pyspark.pandas");
    raise_named(PyExc_AttributeError, "Unsupported engine type ", engine);
}

// The comparison is exact, case included: "text" matches no name, so change_column_type ends in
// its unknown type error.
bool named(py::handle type_name, const char* text) { return type_name.equal(py::str(text)); }

py::object change_column_type(py::handle df, py::handle step) {
    py::object engine = engine_of(df);
    py::object params = params_of(step);
    py::object column_name = get_param(params, "COLUMN_NAME");
    py::object type_name = get_param(params, "COLUMN_TYPE");
    py::object pdx = frame_module(engine);
    // Read only when a branch calls it, so an unknown type name is refused before the column is
    // fetched.
    auto column = [&] { return get_item(df, column_name); };
    // Dask and pandas-on-Spark take the target type alone in astype.
    bool local = is_engine(engine, "PANDAS") || is_engine(engine, "RAPIDS");
    // With errors="ignore" pandas hands back the original column when a value cannot be converted,
    // so the step can finish with the type unchanged.
    auto astype_lenient = [&](const char* dtype) {
        if (local) return column().attr("astype")(dtype, py::arg("copy") = true, py::arg("errors") = "ignore");
        return column().attr("astype")(dtype);
    };
    py::object converted;
    // Both the name shown to users and the in-code name that get_developer_friendly_type gives for
    // it are accepted.
    if (named(type_name, "Text") || named(type_name, "String")) {
        converted = astype_lenient("str");
    } else if (named(type_name, "Integer")) {
        // Strict, unlike the text and boolean branches: in pandas a missing value or text such as
        // "abc" raises.
        converted = column().attr("astype")(py::module_::import("builtins").attr("int"));
    } else if (named(type_name, "Decimal") || named(type_name, "Double")) {
        // The values decide the resulting type: in pandas "1" and "2" become integers, while "1.5"
        // makes the column floating point.
        converted = pdx.attr("to_numeric")(column());
    } else if (named(type_name, "Date Time") || named(type_name, "DateTime")) {
        // Values that cannot be read as a date become missing (NaT) instead of raising.
        converted = pdx.attr("to_datetime")(column(), py::arg("errors") = "coerce");
    } else if (named(type_name, "Boolean")) {
        converted = astype_lenient("bool");
    } else {
        raise_named(PyExc_AttributeError, "Unknown data type ", type_name, " ");
    }
    // Assigned only once the conversion call has returned, so an error raised by that call leaves
    // the caller's frame as it was.
    set_item(df, column_name, converted);
    return py::reinterpret_borrow<py::object>(df);
}

}  // namespace

void add_column_steps(tc::ClassBuilder& c) {
    c.staticmethod("_step_delete_columns", {"df", "step"}, delete_columns,
                   "A new frame without the columns of COLUMN_LIST.");
    c.staticmethod("_step_rename_column", {"df", "step"}, rename_column,
                   "A new frame with FROM_COLUMN_NAME renamed to TO_COLUMN_NAME.");
    c.staticmethod("_step_rename_columns", {"df", "step"}, rename_columns,
                   "A new frame with the columns renamed by COLUMNS_DICT.");
    c.staticmethod("_step_change_column_type", {"df", "step"}, change_column_type,
                   "Converts COLUMN_NAME to COLUMN_TYPE in place and returns the same frame.");
}

}  // namespace tablecraft
