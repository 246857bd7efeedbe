// DataFrameUtil: the dtype map of a data frame (column label -> dtype name) and
// its split into the non-date entries and the date columns, so that a frame
// sent as CSV text can be read back with its types.
#include "computekit.hpp"

#include <utility>
#include <vector>

namespace computekit {
namespace {

// Names of the dtypes met in one call, by object: a wide frame has many
// columns but few distinct dtype objects.
class DtypeNames {
public:
    py::handle name_of(py::handle dtype) {
        for (auto& [obj, name] : seen_) {
            if (obj.is(dtype)) return name;
        }
        py::object name = tc::attr(dtype, "name");
        seen_.emplace_back(py::reinterpret_borrow<py::object>(dtype), name);
        return seen_.back().second;
    }

private:
    std::vector<std::pair<py::object, py::object>> seen_;
};

void put(PyObject* out, py::handle label, py::handle name) {
    if (PyDict_SetItem(out, label.ptr(), name.ptr()) < 0) throw py::error_already_set();
}

py::object get_df_dtype_dict(py::handle df) {
    py::object dtypes = tc::attr(df, "dtypes");
    py::dict out;
    DtypeNames names;
    int is_series = PyObject_IsInstance(dtypes.ptr(), tc::attr(own("pd"), "Series").ptr());
    if (is_series < 0) throw py::error_already_set();
    if (is_series) {
        // The labels and dtypes of the view as two lists, walked in step: the
        // same pairs, in the same order, as iterating its items.
        py::list labels = tc::attr(dtypes, "index").attr("tolist")();
        py::list values = dtypes.attr("tolist")();
        const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
        if (PyList_GET_SIZE(values.ptr()) == n) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                put(out.ptr(), PyList_GET_ITEM(labels.ptr(), i), names.name_of(PyList_GET_ITEM(values.ptr(), i)));
            }
            return out;
        }
        out = py::dict();
    }
    for (py::handle item : dtypes.attr("items")()) {
        auto [label, dtype] = tc::unpack2(item);
        put(out.ptr(), label, names.name_of(dtype));
    }
    return out;
}

bool is_date_name(py::handle name) {
    if (PyUnicode_Check(name.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(name.ptr(), tc::interned("datetime"), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    // Not text: the prefix test of the value itself decides, or fails.
    return tc::truthy(tc::attr(name, "startswith")("datetime"));
}

py::object split_dates(py::handle dtype_dict) {
    py::dict rest;
    py::object dates = py::none();
    PyObject* d = dtype_dict.ptr();
    const Py_ssize_t size = PyDict_Size(d);
    Py_ssize_t pos = 0;
    PyObject *key_ptr, *value_ptr;
    while (PyDict_Next(d, &pos, &key_ptr, &value_ptr)) {
        py::object key = py::reinterpret_borrow<py::object>(key_ptr);
        py::object value = py::reinterpret_borrow<py::object>(value_ptr);
        const bool date = is_date_name(value);
        if (PyDict_Size(d) != size) tc::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        if (date) {
            if (dates.is_none()) dates = py::list();
            if (PyList_Append(dates.ptr(), key.ptr()) < 0) throw py::error_already_set();
        } else {
            put(rest.ptr(), key, value);
        }
    }
    return py::make_tuple(rest, dates);
}

}  // namespace

void register_dataframe(py::module_& m) {
    tc::ClassBuilder b(m, "DataFrameUtil");
    b.doc("Column dtypes of data frames as maps of dtype names.");
    b.staticmethod("get_df_dtype_dict", {"df"}, get_df_dtype_dict,
                   "The dtype map of a frame: column label -> dtype name, in column order.");
    b.staticmethod("split_dates", {{"dtype_dict", tc::Dict}}, split_dates,
                   "(the entries of dtype_dict that are not date columns, the date column labels or None).");
    b.build();
}

}  // namespace computekit
