// Native kernels of the manager, working on plain buffers without the GIL.
#include "sheetdesk.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Buckets of the order-preserving key of a double: its top 16 bits (sign,
// exponent and four mantissa bits), so a rank can be found from bucket counts
// and settled among the few values of one bucket.
constexpr size_t kBuckets = 1 << 16;

inline size_t bucket_of(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    const uint64_t sign = uint64_t{1} << 63;
    uint64_t key = (u & sign) ? ~u : (u | sign);
    return static_cast<size_t>(key >> 48);
}

struct FirstPass {
    size_t count = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    std::vector<uint32_t> buckets = std::vector<uint32_t>(kBuckets, 0);
};

// numpy's pairwise sum over the values with missing ones as 0 (the split of
// its recursion kept), gathering the count, extremes and bucket counts of the
// present values on the way.
double first_pass(const double* a, size_t n, FirstPass& st) {
    if (n <= 128) {
        double buf[128];
        for (size_t k = 0; k < n; ++k) {
            double x = a[k];
            if (std::isnan(x)) {
                buf[k] = 0.0;
                continue;
            }
            buf[k] = x;
            ++st.count;
            if (x < st.min) st.min = x;
            if (x > st.max) st.max = x;
            ++st.buckets[bucket_of(x)];
        }
        return pairwise_sum(buf, n);
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return first_pass(a, n2, st) + first_pass(a + n2, n - n2, st);
}

struct SecondPass {
    double avg = 0;
    bool binning = false;
    double first = 0, last = 0, denom = 0;
    const double* edges = nullptr;
    int64_t* hist = nullptr;
    std::vector<int8_t> slot_of_bucket;         // -1, or the candidate list a bucket's values go to
    std::vector<std::vector<double>> candidates;
};

// numpy's pairwise sum of the squared deviations from the mean (missing values
// as 0), binning the present values and keeping those of the buckets that
// hold the wanted ranks.
double second_pass(const double* a, size_t n, SecondPass& st) {
    if (n <= 128) {
        double buf[128];
        for (size_t k = 0; k < n; ++k) {
            double x = a[k];
            if (std::isnan(x)) {
                buf[k] = 0.0;
                continue;
            }
            double d = st.avg - x;
            buf[k] = d * d;
            if (st.binning && x >= st.first && x <= st.last) {
                auto idx = static_cast<int64_t>(((x - st.first) / st.denom) * 10.0);
                if (idx == 10) idx -= 1;
                if (x < st.edges[idx]) idx -= 1;
                if (x >= st.edges[idx + 1] && idx != 9) idx += 1;
                st.hist[idx] += 1;
            }
            int8_t slot = st.slot_of_bucket[bucket_of(x)];
            if (slot >= 0) st.candidates[static_cast<size_t>(slot)].push_back(x);
        }
        return pairwise_sum(buf, n);
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return second_pass(a, n2, st) + second_pass(a + n2, n - n2, st);
}

}  // namespace

void float_column_stats(const double* data, size_t n, FloatColumnStats& out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    FirstPass p1;
    const double total = 0.0 + first_pass(data, n, p1);
    const size_t count = p1.count;
    out.count = static_cast<double>(count);
    out.mean = count > 0 ? total / static_cast<double>(count) : nan;
    if (count == 0) {
        out.min = out.max = out.q25 = out.q50 = out.q75 = nan;
        out.first_edge = 0.0;
        out.last_edge = 1.0;
    } else {
        out.min = p1.min;
        out.max = p1.max;
        out.first_edge = out.min;
        out.last_edge = out.max;
    }

    // histogram edges as numpy's linspace makes them
    SecondPass p2;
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
        p2.binning = !out.too_many_bins;
        p2.first = first;
        p2.last = last;
        p2.denom = last - first;
        p2.edges = out.edges;
        p2.hist = out.hist;
    }

    // ranks numpy's linear percentiles read: floor(v) and floor(v) + 1 for
    // v = (count - 1) * q, or the largest value when v reaches the last rank
    const double qs[3] = {0.25, 0.5, 0.75};
    double* results[3] = {&out.q25, &out.q50, &out.q75};
    struct Want {
        size_t rank;
        size_t slot = 0;
        size_t within = 0;
    };
    std::vector<Want> wants;
    if (count > 0) {
        for (double q : qs) {
            double v = static_cast<double>(count - 1) * q;
            if (v >= static_cast<double>(count - 1)) continue;
            auto lo = static_cast<size_t>(std::floor(v));
            wants.push_back({lo});
            wants.push_back({lo + 1});
        }
    }
    p2.slot_of_bucket.assign(kBuckets, -1);
    if (!wants.empty()) {
        // prefix sums over the buckets place each rank in its bucket
        std::vector<std::pair<size_t, size_t>> placed;  // bucket, rank within it
        for (Want& w : wants) {
            size_t before = 0, b = 0;
            while (before + p1.buckets[b] <= w.rank) before += p1.buckets[b++];
            w.within = w.rank - before;
            if (p2.slot_of_bucket[b] < 0) {
                p2.slot_of_bucket[b] = static_cast<int8_t>(p2.candidates.size());
                p2.candidates.emplace_back();
                p2.candidates.back().reserve(p1.buckets[b]);
            }
            w.slot = static_cast<size_t>(p2.slot_of_bucket[b]);
        }
    }
    p2.avg = count > 0 ? total / static_cast<double>(count) : 0.0;
    const double sq = 0.0 + second_pass(data, n, p2);
    out.std = count <= 1 ? nan : std::sqrt(sq / static_cast<double>(count - 1));

    size_t next_want = 0;
    for (int k = 0; k < 3 && count > 0; ++k) {
        double v = static_cast<double>(count - 1) * qs[k];
        if (v >= static_cast<double>(count - 1)) {
            *results[k] = out.max;
            continue;
        }
        double pick[2];
        for (double& value : pick) {
            const Want& w = wants[next_want++];
            std::vector<double>& c = p2.candidates[w.slot];
            std::nth_element(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(w.within), c.end());
            value = c[w.within];
        }
        double t = v - std::floor(v);
        double diff = pick[1] - pick[0];
        *results[k] = t >= 0.5 ? pick[1] - diff * (1.0 - t) : pick[0] + diff * t;
    }
}

}  // namespace sheetdesk
