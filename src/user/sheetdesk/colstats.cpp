// The distinct values of one column, their number, and the column's summary
// with a histogram.
#include "sheetdesk.hpp"

#include <cstring>

namespace sheetdesk {
namespace {

// Answers questions about single columns of the data frame held by the object's sheetkit; both
// must be present, which is asserted on each call. Distinct values and their number come straight
// from pandas. The summary takes one of two routes, native code for float64 and pandas with numpy
// for the rest, and both end in the same ColStats. Failures on either route are normally logged
// and become None.
py::object frame_of(py::handle self) {
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    py::object df = tc::attr(sheetkit, "df");
    tc::host_assert(!df.is_none());
    return df;
}

// The slice follows Python rules: of five distinct values, 3 gives the first three, 0 gives none
// and -1 leaves off the last.
py::object get_unique_values(py::handle self, py::handle col_name, py::handle rows_to_return) {
    py::object values = frame_of(self)[col_name].attr("unique")();
    return values[py::slice(py::none(), rows_to_return, py::none())];
}

// Can be smaller than the length of get_unique_values: for 1, 2, NaN that list has three entries,
// while this count is 2.
py::object get_unique_values_count(py::handle self, py::handle col_name) {
    return frame_of(self)[col_name].attr("nunique")();
}

// Summary and histogram of a float64 column in native code: equal to
// describe() and numpy.histogram() of its present values.
py::object native_float_stats(py::handle column, py::tuple& hist) {
    py::object np = tc::module("numpy");
    // A column may be a strided view into a larger block, while the native code walks adjacent
    // doubles. This copies only when needed.
    py::object arr = np.attr("ascontiguousarray")(column.attr("to_numpy")());
    FloatColumnStats st;
    {
        tc::BufferView view(arr, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        // Without the interpreter lock no Python object may be touched, so the lambda works on the
        // raw buffer and `st` alone.
        tc::without_gil([&] {
            // The view's size is in bytes: 80 bytes make 10 values.
            float_column_stats(reinterpret_cast<const double*>(view.data()), view.size() / sizeof(double), st);
        });
    }
    if (!st.range_finite) {
        tc::raise(PyExc_ValueError, "autodetected range of [" + tc::format(py::float_(st.first_edge)) + ", " +
                                        tc::format(py::float_(st.last_edge)) + "] is not finite");
    }
    if (st.too_many_bins) tc::raise(PyExc_ValueError, "Too many bins for data range. Cannot create 10 finite-sized bins.");
    py::list counts, edges;
    for (int64_t c : st.hist) counts.append(py::int_(c));
    for (double e : st.edges) edges.append(py::float_(e));
    // Same shape as numpy.histogram's result, counts first and then edges, because get_col_stats
    // indexes both alike. Ten bins have eleven edges.
    hist = py::make_tuple(np.attr("array")(counts, py::arg("dtype") = "int64"),
                          np.attr("array")(edges, py::arg("dtype") = "float64"));
    py::list data;
    // Must stay in the same order as the labels below, since values and labels are matched by
    // position.
    for (double v : {st.count, st.mean, st.std, st.min, st.q25, st.q50, st.q75, st.max}) data.append(py::float_(v));
    py::list index;
    for (const char* label : {"count", "mean", "std", "min", "25%", "50%", "75%", "max"}) index.append(py::str(label));
    return tc::lookup("pandas", "Series")(data, py::arg("index") = index, py::arg("name") = column.attr("name"));
}

py::object get_col_stats(py::handle self, py::handle col_name) {
    try {
        py::object df = frame_of(self);
        py::object col_type = df[col_name].attr("dtype");
        py::str type_str = tc::to_text(col_type);
        bool is_boolean = tc::truthy(type_str.attr("startswith")("bool"));
        py::object df_for_stat;
        if (is_boolean) {
            // pandas describes booleans as categories, so they are cast to 1 and 0 to get a
            // numeric summary; the mean is then the share of true values. The cast goes into a new
            // frame to leave the user's data unchanged.
            df_for_stat = tc::lookup("pandas", "DataFrame")();
            df_for_stat[col_name] = df[col_name].attr("astype")("int", py::arg("errors") = "ignore");
        } else {
            df_for_stat = df;
        }
        py::object column = df_for_stat[col_name];
        py::object stats;
        py::tuple hist;
        if (tc::text_equal(type_str, py::str("float64")) &&
            PyObject_IsInstance(column.ptr(), tc::lookup("pandas", "Series").ptr()) == 1) {
            stats = native_float_stats(column, hist);
        } else {
            stats = column.attr("describe")();
            py::object np = tc::module("numpy");
            py::object np_arr = tc::column_values(column);
            // NaN is removed first because numpy cannot derive a finite bin range from it. On an
            // object array, such as text, isnan raises, and the whole result becomes None.
            np_arr = np_arr[np.attr("isnan")(np_arr).attr("__invert__")()];
            hist = np.attr("histogram")(np_arr);
        }
        return own("ColStats")(col_name, stats, hist[0], hist[1], py::bool_(is_boolean));
    } catch (py::error_already_set& e) {
        // Errors that must reach the caller are rethrown before the rest are reduced to a debug
        // log entry.
        if (tc::must_propagate(e)) throw;
        tc::HandledScope handled(e);
        tc::log(logger_of(self), "debug", py::str("Could not generate histogram for column ") + col_name, true);
        return py::none();
    }
}

}  // namespace

void add_col_stats(tc::ClassBuilder& c) {
    c.method("get_unique_values", {{"col_name", tc::Str}, {"rows_to_return", tc::Int}}, get_unique_values,
             "The column's distinct values in order of first appearance (a missing value counts), cut to "
             "`rows_to_return` as a slice from the start would be.");
    c.method("get_unique_values_count", {{"col_name", tc::Str}}, get_unique_values_count,
             "The number of distinct values of the column, missing values not counted.");
    c.method("get_col_stats", {{"col_name", tc::Str}}, get_col_stats,
             "The column's summary (pandas' describe) and 10-bin histogram as a ColStats, or None when they "
             "cannot be made (the reason is logged at debug level).");
}

}  // namespace sheetdesk
