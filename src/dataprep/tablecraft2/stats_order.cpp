// STATISTICS: order statistics, quantiles and permutation counts of the
// values of one row.
#include "stats_convert.hpp"
#include "bounds.hpp"

#include <cmath>

namespace tablecraft2 {
namespace {


[[noreturn]] void no_arguments() { tc::raise(PyExc_IndexError, "tuple index out of range"); }

bool stats_order_compare(PyObject* a, PyObject* b, int op) {
    int r = PyObject_RichCompareBool(a, b, op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::list sorted(PyObject* const* values, size_t n) {
    py::list out(n);
    for (size_t i = 0; i < n; ++i) out[i] = py::handle(values[i]);
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }

// The k-th smallest (largest) of the values before the last argument k.
// A float k (a column of them reads so) is the integer it holds; a missing k
// (NaN, None, pandas' NA) gives a missing result; a fraction is refused
// naming the function.
template <bool Largest>
py::object kth(const Call& c) {
    if (c.nrest == 0) no_arguments();
    PyObject* k = c.rest[c.nrest - 1];
    const size_t count = c.nrest - 1;
    py::int_ zero(0), n(count);
    if (is_missing_constant(k)) return pandas().attr("NA");
    if (stats_order_compare(k, zero.ptr(), Py_LE) || stats_order_compare(k, n.ptr(), Py_GT)) {
        tc::raise(PyExc_ValueError, std::string(Largest ? "Wrong Kth largest: " : "Wrong Kth smallest: ") +
                                        text_of(k));
    }
    // (numpy's floats and integers, an object column's cells, as the host's)
    static PyObject* const floats = tc::lookup("numpy", "floating").release().ptr();  // one object for the process
    static PyObject* const integers = tc::lookup("numpy", "integer").release().ptr();
    const int floating = PyFloat_Check(k) ? 1 : PyObject_IsInstance(k, floats);
    if (floating < 0) throw py::error_already_set();
    const int integer = floating ? 0 : PyObject_IsInstance(k, integers);
    if (integer < 0) throw py::error_already_set();
    py::object place = floating ? py::object(py::int_(bounds::whole_number(PyFloat_AsDouble(k),
                                                                           Largest ? "LARGE" : "SMALL", "k")))
                       : integer ? checked(PyNumber_Index(k))
                                 : py::reinterpret_borrow<py::object>(k);
    py::list values = sorted(c.rest, count);
    py::int_ one(1);
    py::object index = Largest ? checked(PyNumber_Negative(place.ptr()))
                               : checked(PyNumber_Subtract(place.ptr(), one.ptr()));
    return checked(PyObject_GetItem(values.ptr(), index.ptr()));
}

// The value at place num counted from the largest: sorted[-int(num)].
template <bool Floats>
py::object rank(const Call& c) {
    if (c.nrest == 0) no_arguments();
    py::object num = checked(PyNumber_Long(c.rest[0]));
    py::list values;
    if (Floats) {
        std::vector<double> v;
        for (size_t i = 1; i < c.nrest; ++i) v.push_back(stats::strict(c.rest[i]));
        values = stats::float_list(v);
        if (PyList_Sort(values.ptr()) < 0) throw py::error_already_set();
    } else {
        values = sorted(c.rest + 1, c.nrest - 1);
    }
    py::object index = checked(PyNumber_Negative(num.ptr()));
    return checked(PyObject_GetItem(values.ptr(), index.ptr()));
}

py::list values_before_last(const Call& c) {
    std::vector<double> v(c.nrest - 1);
    for (size_t i = 0; i + 1 < c.nrest; ++i) v[i] = stats::strict(c.rest[i]);
    return stats::float_list(v);
}

// numpy's linear interpolation between closest ranks; the exclusive forms
// use the Weibull positions (n + 1) * q.
py::object interpolate(const char* fn, const py::list& values, double at, bool exclusive) {
    py::object np = numpy();
    if (exclusive) return np.attr(fn)(values, at, py::arg("method") = "weibull");
    return np.attr(fn)(values, at);
}

template <bool Exclusive>
py::object quartile(const Call& c) {
    if (c.nrest == 0) no_arguments();
    if (is_missing_constant(c.rest[c.nrest - 1])) return pandas().attr("NA");  // a missing quart: a missing result
    const double q = stats::strict(c.rest[c.nrest - 1]);
    double fraction = 0;
    if (q == 0) {
        fraction = 0;
    } else if (q == 1) {
        fraction = 0.25;
    } else if (q == 2) {
        fraction = 0.5;
    } else if (q == 3) {
        fraction = 0.75;
    } else if (q == 4) {
        fraction = 1.0;
    } else {
        tc::raise(PyExc_ValueError, "Wrong quart argument, requires 0,1,2,3,4. Got " + text_of(py::float_(q)));
    }
    return interpolate("quantile", values_before_last(c), fraction, Exclusive);
}

template <bool Exclusive>
py::object percentile(const Call& c) {
    if (c.nrest == 0) no_arguments();
    const double p = stats::strict(c.rest[c.nrest - 1]);
    if (p < 0 || p > 1) tc::raise(PyExc_ValueError, "Wrong % argument " + text_of(py::float_(p)));
    return interpolate("percentile", values_before_last(c), p * 100, Exclusive);
}

double log10_of(py::handle n) {
    TC_STD(log10, "math", "log10");
    return py::float_(call(log10, {n.ptr()})).cast<double>();
}

// An integer as a double, infinity when it is too large for one.
double as_double(py::handle n) {
    const double d = PyLong_AsDouble(n.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return stats_order_compare(n.ptr(), py::int_(0).ptr(), Py_LT) ? -HUGE_VAL : HUGE_VAL;
    }
    return d;
}


// x! / (x - y)! exactly (math.perm). A negative x, or y above x, is refused
// as the factorial of a negative number; a negative y as math.perm refuses it.
py::object trv_permut(const Call& c) {
    py::handle x(c.v[0]), y(c.v[1]);
    py::int_ zero(0);
    if (stats_order_compare(x.ptr(), zero.ptr(), Py_LT) || stats_order_compare(y.ptr(), x.ptr(), Py_GT)) {
        tc::raise(PyExc_ValueError, "factorial() not defined for negative values");
    }
    if (stats_order_compare(y.ptr(), zero.ptr(), Py_GT) && stats_order_compare(x.ptr(), py::int_(1).ptr(), Py_GT)) {
        // y * log10(x - y + 1) <= log10(x! / (x - y)!) <= y * log10(x)
        const double yd = as_double(y);
        if (yd * log10_of(x) > bounds::kMaxDigits - 1) {
            py::object low = checked(PyNumber_Add(checked(PyNumber_Subtract(x.ptr(), y.ptr())).ptr(),
                                                  py::int_(1).ptr()));
            bounds::check_log10(yd * log10_of(low), "PERMUT");
            const double xd = as_double(x);
            bounds::check_log10((std::lgamma(xd + 1) - std::lgamma(xd - yd + 1)) / std::log(10.0), "PERMUT");
        }
    }
    py::object out = stdlib("math", "perm")(x, y);
    check_result(out, &PyLong_Type, "int");
    return out;
}

// x ** y exactly; a negative y gives a float, which the declared int refuses.
py::object trv_permutationa(const Call& c) {
    py::handle x(c.v[0]), y(c.v[1]);
    py::int_ zero(0), one(1);
    py::object size = checked(PyNumber_Absolute(x.ptr()));
    if (stats_order_compare(y.ptr(), zero.ptr(), Py_GT) && stats_order_compare(size.ptr(), one.ptr(), Py_GT)) {
        bounds::check_log10(as_double(y) * log10_of(size), "PERMUTATIONA");
    }
    py::object out = checked(PyNumber_Power(x.ptr(), y.ptr(), Py_None));
    check_result(out, &PyLong_Type, "int");
    return out;
}

}  // namespace

void add_stats_order_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_small", kth<false>}, {"trv_large", kth<true>}, {"trv_rank", rank<false>},
        {"trv_rank_eq", rank<true>}, {"trv_quartile", quartile<false>}, {"trv_quartile_inc", quartile<false>},
        {"trv_quartile_exc", quartile<true>}, {"trv_percentile", percentile<false>},
        {"trv_percentile_inc", percentile<false>}, {"trv_percentile_exc", percentile<true>},
        {"trv_permut", trv_permut}, {"trv_permutationa", trv_permutationa},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

void add_statistics_bodies(std::vector<BodyEntry>& out) {
    add_stats_mean_bodies(out);
    add_stats_spread_bodies(out);
    add_stats_order_bodies(out);
}

}  // namespace tablecraft2
