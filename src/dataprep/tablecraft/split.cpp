// Column split step.
#include "tablecraft.hpp"

namespace tablecraft {
namespace {

py::object split_column(py::handle df, py::handle step) {
    py::object engine = engine_of(df);
    py::object params = params_of(step);
    py::object column_name = get_param(params, "COLUMN_NAME");
    py::object split_using = get_param(params, "SPLIT_USING");
    // A missing NUMBER_OF_SPLITS becomes -1, which pandas reads as no limit on the splits.
    py::object number_of_splits = has_param(params, "NUMBER_OF_SPLITS") ? get_param(params, "NUMBER_OF_SPLITS")
                                                                        : py::object(py::int_(-1));
    // The distributed engines need a bounded number of pieces.
    if (number_of_splits.equal(py::int_(-1)) && (is_engine(engine, "DASK") || is_engine(engine, "RAPIDS_DASK"))) {
        // Dask refuses to expand a split without a limit. Ten splits give at most eleven columns,
        // and text after the tenth separator stays whole in the last.
        number_of_splits = py::int_(10);
    }
    py::object df_split = get_item(df, column_name).attr("str").attr("split")(
        py::arg("pat") = split_using, py::arg("n") = number_of_splits, py::arg("expand") = true);
    py::str prefix = tc::to_text(column_name) + py::str("_");
    py::dict split_columns_rename_dict;
    for (py::handle label : df_split.attr("columns")) {
        // The expanded columns are labelled from 0, the new names count from 1: for a column
        // "city", label 0 becomes "city_1".
        py::object number = label + py::int_(1);
        set_item(split_columns_rename_dict, label, prefix + tc::to_text(number));
    }
    df_split = df_split.attr("rename")(py::arg("columns") = split_columns_rename_dict);
    // The join matches rows by index label, which the split keeps from df. In pandas it raises if
    // df already has a column such as "city_1".
    return tc::attr(df, "join")(df_split, py::arg("how") = "left");
}

}  // namespace

void add_split_step(tc::ClassBuilder& c) {
    c.staticmethod("_step_split_column", {"df", "step"}, split_column,
                   "A new frame with the pieces of COLUMN_NAME split at SPLIT_USING as <column>_1, <column>_2, ...");
}

}  // namespace tablecraft
