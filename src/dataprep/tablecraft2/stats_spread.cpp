// STATISTICS: standard deviations, variances and the mean absolute deviation
// of the values of one row, through the host's statistics module.
#include "stats_convert.hpp"

#include <cmath>

namespace tablecraft2 {
namespace {

// How a value that won't convert to a float is treated: STRICT raises its error, SKIPPING leaves
// the value out, COUNTING puts 0 in its place.
enum class Conv { STRICT, SKIPPING, COUNTING };

// The converted values: floats, and for the counting conversion the
// integers 0 (false, a failed conversion) and 1 (true).
py::list converted(const Call& c, Conv conv) {
    // Grown by append, since SKIPPING can leave fewer than nrest values.
    py::list out;
    py::int_ zero(0), one(1);
    for (size_t i = 0; i < c.nrest; ++i) {
        PyObject* v = c.rest[i];
        if (conv == Conv::STRICT) {
            out.append(py::float_(stats::strict(v)));
        } else if (conv == Conv::COUNTING) {
            // Tested before stats::counting, which would turn the flags into floats. The
            // statistics module takes its result type from its data, so the variance of True and
            // True is the integer 0, not 0.0.
            if (v == Py_False || v == Py_True) {
                out.append(v == Py_True ? one : zero);
                continue;
            }
            bool failed = false;
            const double d = stats::counting(v, failed);
            // Only the flag tells a failed conversion (integer 0) from a real 0.0, which stays a
            // float.
            if (failed) {
                out.append(zero);
            } else {
                out.append(py::float_(d));
            }
        } else {
            try {
                out.append(py::float_(stats::strict(v)));
            } catch (py::error_already_set& e) {
                // Other errors just drop the value: 1, "abc", 3 becomes [1.0, 3.0]. A NaN
                // converts, so it stays.
                if (tc::must_propagate(e)) throw;
            }
        }
    }
    return out;
}

// The host's function sees only the converted list, so its minimum count applies after skipping:
// stdev of 5 and "abc" has one value left and raises StatisticsError.
template <Conv K, const char* Fn>
py::object spread(const Call& c) {
    py::list values = converted(c, K);
    return call(stats::statistics(Fn), {values.ptr()});
}

// Named arrays, because a string literal can't be a template argument.
constexpr char kStdev[] = "stdev", kPstdev[] = "pstdev", kVariance[] = "variance", kPvariance[] = "pvariance";

// Mean absolute deviation from the plain mean.
py::object trv_avedev(const Call& c) {
    // Converted once and kept, as the mean must be known before the deviations are summed: 1, 2, 6
    // has mean 3, deviations 2 + 1 + 3 and result 2.
    std::vector<double> v(c.nrest);
    for (size_t i = 0; i < c.nrest; ++i) v[i] = stats::strict(c.rest[i]);
    if (v.empty()) tc::raise(PyExc_ZeroDivisionError, "division by zero");
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    double total = 0;
    for (double x : v) total += std::fabs(x - mean);
    return py::float_(total / static_cast<double>(v.size()));
}

}  // namespace

void add_stats_spread_bodies(std::vector<BodyEntry>& out) {
    // The conversion is set per name, not by suffix: trv_stdev_p counts while trv_var_p is strict.
    static const BodyEntry kEntries[] = {
        {"trv_stdev", spread<Conv::STRICT, kStdev>}, {"trv_stdev_s", spread<Conv::SKIPPING, kStdev>},
        {"trv_stdeva", spread<Conv::COUNTING, kStdev>}, {"trv_stdevp", spread<Conv::STRICT, kPstdev>},
        {"trv_stdev_p", spread<Conv::COUNTING, kPstdev>}, {"trv_stdevpa", spread<Conv::COUNTING, kPstdev>},
        {"trv_var", spread<Conv::STRICT, kVariance>}, {"trv_var_s", spread<Conv::STRICT, kVariance>},
        {"trv_vara", spread<Conv::COUNTING, kVariance>}, {"trv_varp", spread<Conv::STRICT, kPvariance>},
        {"trv_var_p", spread<Conv::STRICT, kPvariance>}, {"trv_varpa", spread<Conv::COUNTING, kPvariance>},
        {"trv_avedev", trv_avedev},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
