// Three stateless SparkHelper operations used when a session is built: the
// executor memory to request, the probe for a Spark driver already running on
// the worker, and the authentication secret between driver and executors.
#include "computekit.hpp"
#include "loopback.hpp"

#include <algorithm>
#include <climits>

namespace computekit {
namespace {

// The search estimates Spark's overhead of a candidate with this fixed factor.
constexpr double kSearchOverheadFactor = 0.1;
// The search's starting distance: a first candidate this far off is never taken.
constexpr int64_t kStartDistance = 1000000000;
// A target so large that even the first candidate of the search is at least
// kStartDistance away from it (with the usual 384 MB minimum overhead).
constexpr int64_t kHugeTarget = int64_t{1} << 62;

// What Spark will request for an executor memory of `m` MB: m plus its
// overhead, the double product truncated toward zero.
int64_t spark_will_request(int64_t m) {
    return m + static_cast<int64_t>(static_cast<double>(m) * kSearchOverheadFactor);
}

int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

// The rule scans the candidates lo = min_overhead_mb, lo + 1, ... up to (not
// including) hi = target - min_overhead_mb, keeping each candidate that is
// strictly closer to the target than the one before and stopping at the first
// that is not. Since spark_will_request grows strictly with the candidate, the
// distances fall while the estimate is below the target, so the scan ends at
// the first candidate m* whose estimate reaches the target: it keeps m* when
// m* is strictly closer than m* - 1, else m* - 1 (the smaller of two equally
// close). Finding m* from the estimate target / 1.1 and a few exact steps gives
// the scan's result without walking the candidates.
int64_t spark_memory_request(int64_t target, double overhead_factor, int64_t min_overhead) {
    if (target < min_overhead) return min_overhead;
    const int64_t overhead = static_cast<int64_t>(static_cast<double>(target) * overhead_factor);
    if (overhead < min_overhead) return target - min_overhead;

    const int64_t lo = min_overhead;
    const int64_t hi = target - min_overhead;  // first value not tried
    int64_t mem = 0;
    if (hi > lo && distance(spark_will_request(lo), target) < kStartDistance) {
        // Smallest candidate in [lo, hi) whose estimate reaches the target, or hi.
        int64_t m = static_cast<int64_t>(static_cast<double>(target) / (1.0 + kSearchOverheadFactor));
        m = std::clamp<int64_t>(m, lo, hi);
        while (m > lo && spark_will_request(m - 1) >= target) --m;
        while (m < hi && spark_will_request(m) < target) ++m;
        if (m == hi) {
            mem = hi - 1;  // every candidate came closer: the range ended the scan
        } else if (m == lo) {
            mem = lo;
        } else {
            const int64_t above = spark_will_request(m) - target;
            const int64_t below = target - spark_will_request(m - 1);
            mem = above < below ? m : m - 1;
        }
    }
    return std::min(mem, target - min_overhead);
}

namespace {

py::object calculate_spark_memory_request(py::handle target_total_mb) {
    const double factor = coredef("SPARK_EXECUTOR_OVERHEAD").cast<double>();
    const int64_t min_overhead = coredef("SPARK_EXECUTOR_OVERHEAD_MIN_MB").cast<int64_t>();
    int overflow = 0;
    long long target = PyLong_AsLongLongAndOverflow(target_total_mb.ptr(), &overflow);
    if (target == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Beyond 64 bits: below every minimum, or so far above that the search
    // keeps nothing (its first candidate is farther than its start distance).
    if (overflow < 0) return py::int_(min_overhead);
    if (overflow > 0) target = kHugeTarget;
    int64_t result = spark_memory_request(target, factor, min_overhead);
    return py::int_(result);
}

// Whether something accepts a TCP connection on 127.0.0.1:`port` within 1 s.
bool port_accepts(py::handle port) {
    return tc::probe_loopback(port, 1.0, /*socket_errors=*/false) == tc::LoopbackAnswer::Accepted;
}

py::object is_spark_active_on_worker() {
    if (port_accepts(coredef("SPARKUI_PORT"))) return py::bool_(true);
    return py::bool_(port_accepts(coredef("SPARK_DISTRIBUTED_DRIVER_PORT")));
}

py::object generate_secret(py::handle length) {
    return tc::lookup("os", "urandom")(length).attr("hex")();
}

}  // namespace

void add_spark_support_ops(tc::ClassBuilder& b) {
    b.staticmethod("_calculate_spark_memory_request", {{"target_total_mb", tc::Int}},
                   calculate_spark_memory_request,
                   "Executor memory (MB) to request so that the executor with Spark's memory overhead "
                   "comes closest to target_total_mb.");
    b.staticmethod("is_spark_active_on_worker", {}, is_spark_active_on_worker,
                   "Whether a Spark driver already listens on this worker (the Spark UI port or the "
                   "distributed driver port on 127.0.0.1).");
    b.staticmethod("generate_secret", {{"length", py::int_(32)}}, generate_secret,
                   "A new random secret: `length` bytes of the system's secure random source as "
                   "lowercase hexadecimal digits.");
}

}  // namespace computekit
