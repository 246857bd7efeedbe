// Column helpers (get_pdx, get_column, get_column_n) and the array module
// selection the vectorised forms share.
#include "tablecraft2.hpp"
#include "objectkinds.hpp"
#include "text_kernels.hpp"

#include <cmath>

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace tablecraft2 {

// numpy and pandas, found once as an import statement finds them (the
// module objects stay the same while the process runs; a look-up of
// sys.modules and the module's import state on every use cost microseconds
// on every call of a vectorised form). Both are loaded before the library's
// first form is made (preload_stdlib), so neither first use imports.
py::object numpy() {
    static PyObject* const module = tc::module("numpy").release().ptr();  // one object for the process
    return py::reinterpret_borrow<py::object>(module);
}
py::object pandas() {
    static PyObject* const module = tc::module("pandas").release().ptr();  // one object for the process
    return py::reinterpret_borrow<py::object>(module);
}

py::object stdlib(const char* module, const char* name) { return tc::attr(tc::module(module), name); }

namespace {
std::unordered_map<std::string, PyObject*>& stdlib_table() {
    static auto* table = new std::unordered_map<std::string, PyObject*>();
    return *table;
}
}  // namespace

void preload_stdlib() {
    numpy();
    pandas();
    static const std::pair<const char*, std::vector<const char*>> kNames[] = {
        {"math", {"log10", "pi", "factorial", "isnan", "gcd", "lcm", "hypot", "ceil", "floor", "trunc"}},
        {"builtins", {"round", "int", "bin", "hex"}},
        {"statistics", {"median"}},
        {"unicodedata", {"category"}},
    };
    for (const auto& [module, names] : kNames) {
        py::object mod = py::module_::import(module);
        for (const char* name : names) {
            stdlib_table()[std::string(module) + "." + name] = py::object(mod.attr(name)).release().ptr();
        }
    }
}

PyObject* stdlib_fn(const char* module, const char* name) {
    auto it = stdlib_table().find(std::string(module) + "." + name);
    if (it == stdlib_table().end()) throw std::logic_error(std::string(module) + "." + name + " is not preloaded");
    return it->second;
}

py::object call(py::handle f, std::initializer_list<PyObject*> args) {
    PyObject* r = PyObject_Vectorcall(f.ptr(), args.begin(), args.size(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object own(const char* name) { return tc::attr(tc::lookup("tarvenacore.tablecraft2", "TableCraftC2"), name); }

int arrow_text_offsets(py::handle dtype) {
    if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "ArrowDtype") != 0) return 0;
    py::object types = tc::module("pyarrow.types");
    py::object pa_type = tc::attr(dtype, "pyarrow_dtype");
    if (tc::truthy(tc::attr(types, "is_string")(pa_type))) return 32;
    if (tc::truthy(tc::attr(types, "is_large_string")(pa_type))) return 64;
    return 0;
}

bool is_pandas_series(py::handle v) {
    PyTypeObject* t = Py_TYPE(v.ptr());
    if (std::strcmp(t->tp_name, "Series") != 0) return false;
    static PyObject* const series = py::object(pandas().attr("Series")).release().ptr();  // one class for the process
    return PyObject_TypeCheck(v.ptr(), reinterpret_cast<PyTypeObject*>(series)) != 0;
}

py::object host_constant(py::handle v) {
    const bool array = py::isinstance<py::array>(v);
    if (!array && !py::isinstance(v, numpy().attr("generic"))) return {};
    if (array && py::reinterpret_borrow<py::array>(v).ndim() != 0) return {};
    const char kind = py::dtype::from_args(tc::attr(v, "dtype")).kind();
    if (std::strchr("biufcOUS", kind) == nullptr) return {};
    return tc::attr(v, "item")();
}

bool is_missing_constant(PyObject* v) {
    static PyObject* const na = py::object(pandas().attr("NA")).release().ptr();  // one object for the process
    if (v == Py_None || v == na) return true;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyLong_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) || PyTuple_Check(v) || PyList_Check(v) ||
        is_pandas_series(v)) {
        return false;
    }
    if (py::isinstance<py::array>(v)) {
        auto arr = py::reinterpret_borrow<py::array>(v);
        return arr.ndim() == 0 && is_missing_constant(tc::attr(arr, "item")().ptr());
    }
    if (py::isinstance(v, numpy().attr("generic"))) {
        return is_missing_constant(tc::attr(v, "item")().ptr());  // a numpy number as the host number it is
    }
    return text::is_missing_cell(v);
}

py::object row_values(py::handle col) {
    py::object dtype = tc::attr(col, "dtype");
    if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O') {
        return tc::attr(col, "to_numpy")();
    }
    py::object listed = tc::attr(col, "tolist")();
    const Py_ssize_t n = PyList_GET_SIZE(listed.ptr());
    // filled one by one: numpy would make a list of lists two-dimensional
    py::object out = numpy().attr("empty")(n, py::arg("dtype") = "object");
    auto* o = static_cast<PyObject**>(py::reinterpret_borrow<py::array>(out).mutable_data());
    for (Py_ssize_t i = 0; i < n; ++i) Py_XSETREF(o[i], Py_NewRef(PyList_GET_ITEM(listed.ptr(), i)));
    return out;
}

namespace {

// The rows' results (an object array) in pandas' storage for them, but that a
// float NaN among them is a number, as each row gives it, where pandas would
// take it for a missing value: floats keep their NaN beside pandas' missing
// value alone, integers, dates, times and texts beside a NaN stay the objects
// they are; and that a row's None is the host's None it is (a form that takes
// it next takes or refuses it as each row does), never pandas' missing value
// (nor NaT).
py::object results_array(const py::object& out) {
    auto* o = static_cast<PyObject**>(py::reinterpret_borrow<py::array>(out).mutable_data());
    const auto n = static_cast<size_t>(py::len(out));
    // (pandas' storage of dates, times or texts would hold it as NaT or NA too)
    for (size_t i = 0; i < n; ++i) {
        if (o[i] == Py_None) return out;
    }
    py::object array = pandas().attr("array")(out);
    if (!is_masked_array(array)) {
        // (and so would they a float NaN, a number each row gives)
        for (size_t i = 0; i < n; ++i) {
            if (PyFloat_Check(o[i]) && std::isnan(PyFloat_AS_DOUBLE(o[i]))) return out;
        }
        return array;
    }
    // integers beside floats keep every digit (pandas holds them in its floats)
    const bool floats = std::strcmp(Py_TYPE(array.ptr())->tp_name, "FloatingArray") == 0;
    if (floats && !tc::integers_exact_in_floats(o, n)) return out;
    bool nan = false;
    for (size_t i = 0; i < n && !nan; ++i) nan = PyFloat_Check(o[i]) && std::isnan(PyFloat_AS_DOUBLE(o[i]));
    if (!nan) return array;
    if (std::strcmp(Py_TYPE(array.ptr())->tp_name, "FloatingArray") != 0) return out;
    PyObject* na = pandas().attr("NA").ptr();
    py::array_t<double> values(static_cast<ssize_t>(n));
    py::array_t<bool> mask(static_cast<ssize_t>(n));
    double* v = values.mutable_data();
    bool* m = mask.mutable_data();
    bool any_missing = false;
    for (size_t i = 0; i < n; ++i) {
        m[i] = o[i] == na;
        any_missing = any_missing || m[i];
        v[i] = m[i] ? 0.0 : PyFloat_AsDouble(o[i]);
        if (!m[i] && v[i] == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    }
    if (!any_missing) return values;
    return tc::lookup("pandas.arrays", "FloatingArray")(values, mask);
}

}  // namespace

py::object each_row(const std::vector<PyObject*>& args, const std::function<py::object(PyObject* const*, size_t)>& form,
                    bool objects) {
    py::object first;
    std::vector<py::object> columns;
    for (PyObject* a : args) {
        if (!is_pandas_series(a)) {
            columns.emplace_back();
            continue;
        }
        if (!first) first = py::reinterpret_borrow<py::object>(a);
        if (py::len(a) != py::len(first)) tc::raise(PyExc_ValueError, "Columns of different lengths");
        columns.push_back(row_values(a));
    }
    const auto n = static_cast<Py_ssize_t>(py::len(first));
    py::object out = numpy().attr("empty")(n, py::arg("dtype") = "object");
    auto* o = static_cast<PyObject**>(py::reinterpret_borrow<py::array>(out).mutable_data());
    std::vector<PyObject*> row(args);
    for (Py_ssize_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < row.size(); ++k) {
            if (columns[k]) row[k] = static_cast<PyObject**>(py::reinterpret_borrow<py::array>(columns[k]).mutable_data())[i];
        }
        Py_XSETREF(o[i], form(row.data(), row.size()).release().ptr());
    }
    py::object results = objects ? out : results_array(out);
    // (objects kept as they are: pandas would read dates beside None as its own dates)
    py::object dtype = results.is(out) ? py::object(py::str("object")) : py::object(py::none());
    return pandas().attr("Series")(results, py::arg("index") = tc::attr(first, "index"),
                                   py::arg("name") = tc::attr(first, "name"), py::arg("dtype") = dtype);
}

py::object each_row(const char* row_form, const std::vector<PyObject*>& args) {
    py::object fn = own(row_form);
    return each_row(args, [&](PyObject* const* row, size_t n) {
        return checked(PyObject_Vectorcall(fn.ptr(), row, n, nullptr));
    });
}

bool is_nat(PyObject* v) {
    const char* name = Py_TYPE(v)->tp_name;
    if (std::strcmp(name, "NaTType") == 0) return true;  // pandas' one NaT
    if (std::strcmp(name, "numpy.datetime64") != 0 && std::strcmp(name, "numpy.timedelta64") != 0) return false;
    // asked beside a pending error too (a row's failed operation): it is kept as it was
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* np = PyImport_GetModule(py::str("numpy").ptr());
    PyObject* isnat = np ? PyObject_GetAttrString(np, "isnat") : nullptr;
    PyObject* r = isnat ? PyObject_CallOneArg(isnat, v) : nullptr;
    const int yes = r ? PyObject_IsTrue(r) : 0;
    Py_XDECREF(r);
    Py_XDECREF(isnat);
    Py_XDECREF(np);
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    return yes == 1;
}

bool is_exact_series(py::handle v) {
    return reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())) == pandas().attr("Series").ptr();
}

bool is_exact_ndarray(py::handle v) { return Py_TYPE(v.ptr()) == py::detail::npy_api::get().PyArray_Type_; }

py::object attr_if_any(py::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), tc::interned(name));
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::object>(r);
}

bool is_masked_array(py::handle v) {
    const char* type = Py_TYPE(v.ptr())->tp_name;
    for (const char* name : {"IntegerArray", "FloatingArray", "BooleanArray"}) {
        if (std::strcmp(type, name) == 0) {
            return reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())) == tc::lookup("pandas.arrays", name).ptr();
        }
    }
    return false;
}

py::object arrow_dictionary_texts(py::handle col) {
    if (!is_pandas_series(col)) return {};
    py::object dtype = tc::attr(col, "dtype");
    if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "ArrowDtype") != 0) return {};
    py::object pa_type = tc::attr(dtype, "pyarrow_dtype");
    if (!tc::truthy(tc::lookup("pyarrow.types", "is_dictionary")(pa_type))) return {};
    py::object texts = pandas().attr("ArrowDtype")(tc::attr(pa_type, "value_type"));
    if (!arrow_text_offsets(texts)) return {};
    return tc::attr(col, "astype")(texts);
}

py::object arrow_flags(py::handle col) {
    if (!is_pandas_series(col)) return {};
    py::object dtype = tc::attr(col, "dtype");
    if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "ArrowDtype") != 0) return {};
    if (!tc::truthy(tc::lookup("pyarrow.types", "is_boolean")(tc::attr(dtype, "pyarrow_dtype")))) return {};
    return tc::attr(col, "astype")("boolean");
}

namespace {

// Whether pandas' Series constructor keeps `values` as they are: numbers and
// booleans in a numpy array, or a nullable array (object arrays are inferred,
// texts may take a text dtype).
bool kept_as_is(py::handle values) {
    if (is_masked_array(values)) return true;
    if (!is_exact_ndarray(values)) return false;
    const auto a = py::reinterpret_borrow<py::array>(values);
    return a.ndim() == 1 && std::strchr("biufc", a.dtype().kind()) != nullptr;
}

// pandas' own way to a Series from its block manager
// (SingleBlockManager.from_array, Series._from_mgr); none when this pandas
// has no such way.
py::object from_manager(py::handle series_class, py::handle values, py::handle index, py::handle name) {
    // (looked up once: pandas' classes do not change while the process runs)
    static const auto ways = [&] {
        py::object manager_class = attr_if_any(tc::module("pandas.core.internals"), "SingleBlockManager");
        py::object from_array = manager_class ? attr_if_any(manager_class, "from_array") : py::object();
        py::object from_mgr = attr_if_any(series_class, "_from_mgr");
        return std::pair<PyObject*, PyObject*>(from_array.release().ptr(), from_mgr.release().ptr());
    }();
    const auto from_array = py::handle(ways.first), from_mgr = py::handle(ways.second);
    if (!from_array || !from_mgr) return {};
    py::object manager = call(from_array, {values.ptr(), index.ptr()});
    py::object series = call(from_mgr, {manager.ptr(), tc::attr(manager, "axes").ptr()});
    if (PyObject_GenericSetAttr(series.ptr(), tc::interned("_name"), name.ptr()) != 0) throw py::error_already_set();
    return series;
}

}  // namespace

py::object make_series(py::handle values, py::handle index, py::handle name) {
    static PyObject* const series_class = py::object(pandas().attr("Series")).release().ptr();  // one class
    if (kept_as_is(values) && py::len(values) == py::len(index)) {
        if (py::object made = from_manager(series_class, values, index, name)) return made;
    }
    return py::handle(series_class)(values, py::arg("index") = index, py::arg("name") = name, py::arg("copy") = false);
}

py::object series_like(py::handle array, py::handle like) {
    return make_series(array, tc::attr(like, "index"), tc::attr(like, "name"));
}

namespace {

// A column whose type lives in a module under "cudf" or "cupy".
bool is_gpu_column(py::handle col) {
    py::object mod = py::getattr(reinterpret_cast<PyObject*>(Py_TYPE(col.ptr())), "__module__", py::none());
    if (!PyUnicode_Check(mod.ptr())) return false;
    std::string_view m = tc::utf8(mod);
    return m.starts_with("cudf") || m.starts_with("cupy");
}

py::object gpu_module() {
    try {
        return tc::module("cupy");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return numpy();
    }
}

// get_pdx(engine): the data frame module, whatever the engine.
py::object get_pdx(const Call&) { return pandas(); }

// get_column(pdx, length, dtype, value): a column as it is (converted to
// date-times for a "datetime..." dtype, an Arrow dictionary of texts to its
// texts and empty categories to their missing cells for "string"), or a new
// column of `length` rows.
py::object get_column(const Call& c) {
    py::handle pdx(c.v[0]), length(c.v[1]), value(c.v[3]);
    py::object dtype = py::reinterpret_borrow<py::object>(c.v[2]);
    try {
        tc::attr(value, "dtype");
        if (tc::truthy(dtype) && tc::truthy(dtype.attr("startswith")("datetime"))) {
            return tc::attr(pdx, "to_datetime")(value);
        }
        if (PyUnicode_Check(dtype.ptr()) && tc::utf8(dtype) == "string") {
            if (py::object texts = arrow_dictionary_texts(value)) return texts;
            // categories without a category (every cell missing): its missing cells, which
            // the text accessor takes where it refuses categories of no texts
            if (is_pandas_series(value) && std::strcmp(Py_TYPE(tc::attr(value, "dtype").ptr())->tp_name, "CategoricalDtype") == 0 &&
                py::len(tc::attr(tc::attr(value, "dtype"), "categories")) == 0) {
                return tc::attr(value, "astype")("object");
            }
        }
        return py::reinterpret_borrow<py::object>(value);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    if (!tc::truthy(dtype)) dtype = tc::lookup("builtins", "str");
    py::object index = tc::lookup("builtins", "range")(length);
    return tc::attr(pdx, "Series")(value, py::arg("dtype") = dtype, py::arg("index") = index);
}

py::object get_column_n(const Call& c) { return py::reinterpret_borrow<py::object>(c.v[2]); }

}  // namespace

py::object array_module(py::handle col) { return is_gpu_column(col) ? gpu_module() : numpy(); }

py::object array_module2(py::handle col1, py::handle col2) {
    return is_gpu_column(col1) && is_gpu_column(col2) ? gpu_module() : numpy();
}

void add_helper_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {{"get_pdx", get_pdx}, {"get_column", get_column}, {"get_column_n", get_column_n}};
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
