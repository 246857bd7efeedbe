// One-hot encoding and categorical mapping steps.
#include "tablecraft.hpp"

namespace tablecraft {
namespace {

// Above this number of distinct values the mapping is printed as a summary.
constexpr size_t kMappingPrintLimit = 100;

py::object one_hot(py::handle df_in, py::handle step) {
    py::object params = params_of(step);
    py::object column_name = get_param(params, "COLUMN_NAME");
    py::object column_prefix = get_param(params, "COLUMN_PREFIX");
    py::object df = py::reinterpret_borrow<py::object>(df_in);
    py::object engine = engine_of(df);
    if (is_engine(engine, "PANDAS")) {
        // With prefix "c", a column of red and blue gives c_blue and c_red, joined by index label
        // beside the original column. A missing value gets no indicator column of its own.
        py::object df_hot = tc::module("pandas").attr("get_dummies")(get_item(df, column_name),
                                                                      py::arg("prefix") = column_prefix);
        return df.attr("join")(df_hot, py::arg("how") = "left");
    }
    if (is_engine(engine, "RAPIDS") || is_engine(engine, "RAPIDS_DASK")) {
        py::object codes = get_item(df, column_name).attr("unique")();
        return df.attr("one_hot_encoding")(column_name, column_prefix, codes);
    }
    if (is_engine(engine, "DASK")) {
        py::object dd = tc::module("dask.dataframe");
        // Dask has to know the categories before it can name the indicator columns: the column
        // becomes a category, and categorize() then scans the data to find its values.
        set_item(df, column_name, get_item(df, column_name).attr("astype")("category"));
        df = df.attr("categorize")();
        py::object df_hot = dd.attr("get_dummies")(get_item(df, column_name), py::arg("prefix") = column_prefix);
        return df.attr("join")(df_hot, py::arg("how") = "left");
    }
    if (is_engine(engine, "SPARK")) {
        py::object ps = tc::module("pyspark.pandas");
        // The indicators come back as a separate frame, and pandas-on-Spark refuses to combine
        // different frames unless this option is on. It stays on afterwards.
        ps.attr("set_option")("compute.ops_on_diff_frames", true);
        // The whole column is collected into the driver's memory to be encoded by pandas.
        py::object category_pd = get_item(df, column_name).attr("to_pandas")();
        py::object category_encoded_pd =
            tc::module("pandas").attr("get_dummies")(category_pd, py::arg("prefix") = column_prefix);
        py::object category_encoded_kdf = ps.attr("from_pandas")(category_encoded_pd);
        return df.attr("join")(category_encoded_kdf);
    }
    raise_named(PyExc_AttributeError, "Unknown engine ", engine);
}

// Whether a distinct value is a missing value (None, NaN, NaT, pd.NA).
bool is_missing(py::handle isna, py::handle value) {
    py::object r = isna(value);
    // isna() gives a bool for a scalar and an array for a list-like value. Only a true scalar
    // answer, including a NumPy one with an empty shape, means missing, so a list-like value is
    // kept as a key.
    return PyBool_Check(r.ptr()) ? r.ptr() == Py_True : (py::hasattr(r, "shape") && py::len(r.attr("shape")) == 0 && tc::truthy(r));
}

py::object categorical_map(py::handle df, py::handle step) {
    py::object params = params_of(step);
    py::object column_name = get_param(params, "COLUMN_NAME");
    py::object column_suffix = get_param(params, "COLUMN_SUFFIX");
    py::object engine = engine_of(df);
    py::object column = get_item(df, column_name);
    py::object distinct = column.attr("unique")();
    // Each engine's distinct values are brought into local memory here, so the sorting and
    // numbering below are the same for all of them.
    if (is_engine(engine, "RAPIDS") || is_engine(engine, "RAPIDS_DASK")) {
        distinct = distinct.attr("to_pandas")();
    } else if (is_engine(engine, "DASK")) {
        distinct = distinct.attr("compute")();
    } else if (is_engine(engine, "SPARK")) {
        distinct = distinct.attr("to_pandas")();
    }
    // Plain Python values where the library offers them (readable mapping).
    if (py::hasattr(distinct, "tolist")) distinct = distinct.attr("tolist")();
    // Missing values get no code (they map to a missing value).
    py::object isna = tc::module("pandas").attr("isna");
    py::list keys;
    for (py::handle value : distinct) {
        if (!is_missing(isna, value)) keys.append(value);
    }
    // Sorting makes the codes independent of row order. Values that Python cannot order against
    // each other, such as 1 and "a", raise TypeError here, before the frame is changed.
    keys.attr("sort")();
    py::dict keys_dict;
    size_t n = py::len(keys);
    // Codes start at 1: the values b, a, None, b give {a: 1, b: 2}.
    for (size_t i = 0; i < n; ++i) set_item(keys_dict, keys[i], py::int_(i + 1));
    py::str shown;
    if (n > kMappingPrintLimit) {
        // More than 100 keys exist in this branch, so the first and the last can be read without a
        // check for an empty list.
        shown = py::str("{} values, from {!r}: 1 to {!r}: {}").format(n, keys[0], keys[n - 1], n);
    } else {
        shown = py::repr(keys_dict);
    }
    say(py::str("Categorical mapping used: \n") + shown);
    py::str new_column = tc::to_text(column_name) + py::str("_") + tc::to_text(column_suffix);
    // Values absent from the dictionary map to missing, which is how the skipped ones stay
    // missing. The column is set on the frame passed in, replacing one that already has this name.
    set_item(df, new_column, column.attr("map")(keys_dict));
    return py::reinterpret_borrow<py::object>(df);
}

}  // namespace

void add_encoding_steps(tc::ClassBuilder& c) {
    c.staticmethod("_step_one_hot", {"df", "step"}, one_hot,
                   "The frame with one indicator column per distinct value of COLUMN_NAME, named from COLUMN_PREFIX.");
    c.staticmethod("_step_categorical_map", {"df", "step"}, categorical_map,
                   "Adds <COLUMN_NAME>_<COLUMN_SUFFIX> numbering the column's sorted distinct values from 1; "
                   "returns the same frame.");
}

}  // namespace tablecraft
