// STATISTICS: extremes, means and modes of the values of one row.
#include "stats_convert.hpp"

#include <cmath>

namespace tablecraft2 {

namespace stats {

double strict(PyObject* v) {
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    PyObject* f = PyNumber_Float(v);
    if (!f) throw py::error_already_set();
    const double out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return out;
}

double counting(PyObject* v, bool& failed) {
    failed = false;
    if (v == Py_False) return 0.0;
    if (v == Py_True) return 1.0;
    try {
        return strict(v);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        failed = true;
        return 0.0;
    }
}

py::object statistics(const char* name) { return tc::attr(tc::module("statistics"), name); }

py::list float_list(const std::vector<double>& values) {
    py::list out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = py::float_(values[i]);
    return out;
}

}  // namespace stats

namespace {

// The running extreme: the first value, replaced only by a strictly
// smaller (larger) one, so the earliest of equal values stays and a NaN
// met first stays; None without values.
// MAX and MIN: pandas' missing value among them (a nullable column's) gives
// it back (MAXA and MINA count it as 0, as every value that is no number).
template <bool Smaller, bool Counting>
py::object extreme(const Call& c) {
    if (c.nrest == 0) return py::none();
    if (!Counting) {
        py::object na = pandas().attr("NA");
        for (size_t i = 0; i < c.nrest; ++i) {
            if (c.rest[i] == na.ptr()) return na;
        }
    }
    double best = 0;
    for (size_t i = 0; i < c.nrest; ++i) {
        bool failed = false;
        const double v = Counting ? stats::counting(c.rest[i], failed) : stats::strict(c.rest[i]);
        if (i == 0 || (Smaller ? v < best : v > best)) best = v;
    }
    return py::float_(best);
}

// The host's sum (0 plus each value, left to right) over the count.
template <bool Counting>
py::object mean(const Call& c) {
    double sum = 0.0;
    for (size_t i = 0; i < c.nrest; ++i) {
        bool failed = false;
        sum += Counting ? stats::counting(c.rest[i], failed) : stats::strict(c.rest[i]);
    }
    if (c.nrest == 0) tc::raise(PyExc_ZeroDivisionError, "division by zero");
    return py::float_(sum / static_cast<double>(c.nrest));
}

py::list as_list(const Call& c) {
    py::list out(c.nrest);
    for (size_t i = 0; i < c.nrest; ++i) out[i] = py::handle(c.rest[i]);
    return out;
}

py::object trv_mode(const Call& c) { return call(stats::statistics("mode"), {as_list(c).ptr()}); }
py::object trv_harmean(const Call& c) { return call(stats::statistics("harmonic_mean"), {as_list(c).ptr()}); }

}  // namespace

void add_stats_mean_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_min", extreme<true, false>}, {"trv_max", extreme<false, false>},
        {"trv_mina", extreme<true, true>}, {"trv_maxa", extreme<false, true>},
        {"trv_average", mean<false>}, {"trv_averagea", mean<true>},
        {"trv_mode", trv_mode}, {"trv_mode_sngl", trv_mode}, {"trv_harmean", trv_harmean},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
