// Native kernels of the manager, working on plain buffers without the GIL.
#include "sheetdesk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace sheetdesk {

// The view-index renumbering: for i = 0, 1, ..., n - 1, a missing i is taken
// by the record with the smallest index above i (the first in list order among
// equals), or by the last record when none is above; of several holders of i
// the first keeps it and the others move to i + 1. With distinct records each
// i settles after at most one change, so the pass-by-pass scans reduce to
// lookups in an ordered map of index -> positions holding it. A group pushed
// from i to i + 1 is merged into the positions of i + 1 smaller-into-larger, so
// every position moves O(log n) times.
void reorder_view_indexes(std::vector<int64_t>& values) {
    const size_t n = values.size();
    if (n == 0) return;
    std::map<int64_t, std::set<size_t>> holders;
    for (size_t k = 0; k < n; ++k) holders[values[k]].insert(k);
    const size_t last = n - 1;
    int64_t last_value = values[last];

    auto move_one = [&](size_t pos, int64_t from, int64_t to) {
        auto it = holders.find(from);
        it->second.erase(pos);
        if (it->second.empty()) holders.erase(it);
        holders[to].insert(pos);
        if (pos == last) last_value = to;
    };

    for (size_t u = 0; u < n; ++u) {
        const auto i = static_cast<int64_t>(u);
        auto at = holders.find(i);
        if (at == holders.end()) {
            auto above = holders.upper_bound(i);
            if (above != holders.end()) {
                move_one(*above->second.begin(), above->first, i);
            } else {
                move_one(last, last_value, i);
            }
        } else if (at->second.size() > 1) {
            std::set<size_t> pushed = std::move(at->second);
            size_t keeper = *pushed.begin();
            pushed.erase(pushed.begin());
            at->second.clear();
            at->second.insert(keeper);
            if (pushed.count(last)) last_value = i + 1;
            std::set<size_t>& next = holders[i + 1];
            if (next.size() < pushed.size()) std::swap(next, pushed);
            next.merge(pushed);
        }
    }
    for (auto& [value, positions] : holders) {
        for (size_t pos : positions) values[pos] = value;
    }
}

namespace {

// numpy's pairwise summation of float64 (blocks of 128 with eight
// accumulators), so sums agree with numpy's to the last bit.
double pairwise_sum(const double* a, size_t n) {
    if (n < 8) {
        double res = -0.0;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (size_t j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// Pairwise sum of the squared deviations from `avg`, where missing values
// count as 0, in blocks so that no full-size scratch array is needed.
double pairwise_sq_dev(const double* a, size_t n, double avg) {
    if (n <= 128) {
        double buf[128];
        for (size_t k = 0; k < n; ++k) {
            double d = std::isnan(a[k]) ? 0.0 : (avg - a[k]) * (avg - a[k]);
            buf[k] = d;
        }
        return pairwise_sum(buf, n);
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sq_dev(a, n2, avg) + pairwise_sq_dev(a + n2, n - n2, avg);
}

double pairwise_sum_nan_zero(const double* a, size_t n) {
    if (n <= 128) {
        double buf[128];
        for (size_t k = 0; k < n; ++k) buf[k] = std::isnan(a[k]) ? 0.0 : a[k];
        return pairwise_sum(buf, n);
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum_nan_zero(a, n2) + pairwise_sum_nan_zero(a + n2, n - n2);
}

// numpy's linear-method percentile over sorted ranks of `v` (partitioned in place).
double percentile_linear(std::vector<double>& v, double q) {
    const size_t n = v.size();
    double virtual_index = static_cast<double>(n - 1) * q;
    if (virtual_index >= static_cast<double>(n - 1)) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n - 1), v.end());
        double top = v[n - 1];
        return top;  // both neighbours are the last rank
    }
    double prev = std::floor(virtual_index);
    auto lo = static_cast<size_t>(prev);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
    double a = v[lo];
    double b = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo + 1), v.end());
    double t = virtual_index - prev;
    double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

}  // namespace

void float_column_stats(const double* data, size_t n, FloatColumnStats& out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> present;
    present.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        if (!std::isnan(data[k])) present.push_back(data[k]);
    }
    const size_t count = present.size();
    out.count = static_cast<double>(count);
    double total = 0.0 + pairwise_sum_nan_zero(data, n);
    out.mean = count > 0 ? total / static_cast<double>(count) : nan;
    if (count <= 1) {
        out.std = nan;
    } else {
        double avg = total / static_cast<double>(count);
        double sq = pairwise_sq_dev(data, n, avg);
        out.std = std::sqrt((0.0 + sq) / static_cast<double>(count - 1));
    }
    if (count == 0) {
        out.min = out.max = out.q25 = out.q50 = out.q75 = nan;
        out.first_edge = 0.0;
        out.last_edge = 1.0;
    } else {
        auto [mn, mx] = std::minmax_element(present.begin(), present.end());
        out.min = *mn;
        out.max = *mx;
        out.first_edge = out.min;
        out.last_edge = out.max;
    }
    // the histogram works on the present values in their order; percentiles reorder a copy
    out.range_finite = std::isfinite(out.first_edge) && std::isfinite(out.last_edge);
    if (out.range_finite) {
        double first = out.first_edge, last = out.last_edge;
        if (first == last) {
            first -= 0.5;
            last += 0.5;
        }
        const double delta = last - first;
        const double step = delta / 10.0;
        for (int k = 0; k <= 10; ++k) {
            out.edges[k] = step == 0.0 ? (static_cast<double>(k) / 10.0) * delta + first : static_cast<double>(k) * step + first;
        }
        out.edges[10] = last;
        for (int k = 0; k < 10; ++k) {
            if (out.edges[k] >= out.edges[k + 1]) out.too_many_bins = true;
        }
        if (out.too_many_bins) return;
        const double denom = last - first;
        for (double x : present) {
            if (!(x >= first && x <= last)) continue;
            auto idx = static_cast<int64_t>(((x - first) / denom) * 10.0);
            if (idx == 10) idx -= 1;
            if (x < out.edges[idx]) idx -= 1;
            if (x >= out.edges[idx + 1] && idx != 9) idx += 1;
            out.hist[idx] += 1;
        }
    }
    if (count > 0) {
        out.q25 = percentile_linear(present, 0.25);
        out.q50 = percentile_linear(present, 0.5);
        out.q75 = percentile_linear(present, 0.75);
    }
}

}  // namespace sheetdesk
