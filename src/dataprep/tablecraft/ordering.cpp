// Sort, group by and time resampling steps.
#include "tablecraft.hpp"

namespace tablecraft {
namespace {

// Picks the call by the frame's engine, because the Dask engines take a narrower sort than the
// others. A missing or empty ASCENDING_LIST leaves the direction to the library's default. An
// engine matched by neither branch gets its frame back as it came.
py::object sort(py::handle df, py::handle step) {
    py::object engine = engine_of(df);
    py::object params = params_of(step);
    py::object arr_col_name = get_param(params, "COLUMN_LIST");
    py::object arr_asc = has_param(params, "ASCENDING_LIST") ? get_param(params, "ASCENDING_LIST") : py::list();
    py::object sort_values = tc::attr(df, "sort_values");
    if (is_engine(engine, "PANDAS") || is_engine(engine, "RAPIDS") || is_engine(engine, "SPARK")) {
        if (py::len(arr_asc) > 0) return sort_values(py::arg("by") = arr_col_name, py::arg("ascending") = arr_asc);
        return sort_values(py::arg("by") = arr_col_name);
    }
    if (is_engine(engine, "DASK") || is_engine(engine, "RAPIDS_DASK")) {
        // Dask sorts by one column; anything more is refused rather than
        // handing back an unsorted frame.
        bool one_column = !py::isinstance<py::list>(arr_col_name) || py::len(arr_col_name) == 1;
        // An empty column list is refused here too, so the index 0 lookup below always finds an
        // entry.
        if (!one_column || py::len(arr_asc) > 1) {
            tc::raise(PyExc_NotImplementedError, "DASK engine can only sort by one column");
        }
        // A one-entry list is unwrapped, so ["a"] becomes "a"; a bare name passes through as
        // given.
        py::object by = py::isinstance<py::list>(arr_col_name) ? get_item(arr_col_name, py::int_(0)) : arr_col_name;
        if (py::len(arr_asc) == 1) {
            return sort_values(py::arg("by") = by, py::arg("ascending") = get_item(arr_asc, py::int_(0)));
        }
        return sort_values(py::arg("by") = by);
    }
    return py::reinterpret_borrow<py::object>(df);
}

// Builds the flat names itself, in dictionary order and then list order: {"x": ["min", "max"],
// "y": ["sum"]} gives x_min, x_max, y_sum. Each value must be a list, since a bare string would be
// walked letter by letter.
py::object group_by(py::handle df, py::handle step) {
    py::object params = params_of(step);
    py::object arr_col_name = get_param(params, "COLUMN_LIST");
    py::object agg_dict = get_param(params, "GROUP_BY_AGG_DICT");
    py::list arr_flattened_columns;
    for (py::handle key : agg_dict) {
        py::str key_text = tc::to_text(key);
        for (py::handle agg : get_item(agg_dict, key)) {
            arr_flattened_columns.append(key_text + py::str("_") + tc::to_text(agg));
        }
    }
    py::object grouped = tc::attr(df, "groupby")(arr_col_name).attr("agg")(agg_dict);
    // Names are assigned by position, so their count and order must match the aggregated columns.
    // The group keys still sit in the index here; resetting it earlier would add columns that have
    // no name in the list.
    grouped.attr("columns") = arr_flattened_columns;
    return grouped.attr("reset_index")();
}

py::object time_sample(py::handle df, py::handle step) {
    py::object params = params_of(step);
    py::object date_col = get_param(params, "TIME_SAMPLE_DATE_COL");
    py::object summary_col = get_param(params, "TIME_SAMPLE_SUMMARY_COL");
    py::object agg_method = get_param(params, "TIME_SAMPLE_AGG_METHOD");
    py::object frequency = get_param(params, "TIME_SAMPLE_FREQUENCY");
    py::list columns;
    columns.append(date_col);
    columns.append(summary_col);
    // Keeps all rows but only the two columns, so the aggregation touches nothing except the
    // summary column.
    py::object selected = get_item(tc::attr(df, "loc"), py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns));
    py::object resampled = selected.attr("resample")(frequency, py::arg("on") = date_col).attr("agg")(agg_method);
    // Resampling moves the dates into the index; this turns them back into a column.
    return resampled.attr("reset_index")();
}

}  // namespace

void add_order_steps(tc::ClassBuilder& c) {
    c.staticmethod("_step_sort", {"df", "step"}, sort,
                   "The rows sorted by COLUMN_LIST (ASCENDING_LIST gives the direction of each column).");
    c.staticmethod("_step_group_by", {"df", "step"}, group_by,
                   "One row per group of COLUMN_LIST with the aggregations of GROUP_BY_AGG_DICT under flat names.");
    c.staticmethod("_step_time_sample", {"df", "step"}, time_sample,
                   "The summary column aggregated over intervals of the date column.");
}

}  // namespace tablecraft
