#include "kernels.hpp"
#include "text_kernels.hpp"

#include "column_data.hpp"

#include <pybind11/numpy.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tablecraft2::kernels {
namespace {

// A one-dimensional numpy buffer behind a pandas Series or a numpy array.
struct View {
    py::array arr;
    bool series = false;
    char kind = 0;
    size_t n = 0;
    const char* data = nullptr;
    ssize_t stride = 0;

    double f(size_t i) const { return *reinterpret_cast<const double*>(data + static_cast<ssize_t>(i) * stride); }
    int64_t i64(size_t i) const { return *reinterpret_cast<const int64_t*>(data + static_cast<ssize_t>(i) * stride); }
    bool b(size_t i) const { return *reinterpret_cast<const bool*>(data + static_cast<ssize_t>(i) * stride); }
    PyObject* o(size_t i) const { return *reinterpret_cast<PyObject* const*>(data + static_cast<ssize_t>(i) * stride); }
    double as_double(size_t i) const {
        switch (kind) {
            case 'f': return f(i);
            case 'i': return static_cast<double>(i64(i));
            default: return b(i) ? 1.0 : 0.0;
        }
    }
};

// `kinds`: the accepted numpy kinds among "f" (float64), "i" (int64), "b" (bool), "O" (object).
std::optional<View> view_of(py::handle col, const char* kinds) {
    View v;
    py::object values;
    if (is_exact_ndarray(col)) {
        values = py::reinterpret_borrow<py::object>(col);
    } else if (is_pandas_series(col)) {
        values = tc::attr(col, "values");
        if (!is_exact_ndarray(values)) return std::nullopt;
        v.series = true;
    } else {
        return std::nullopt;
    }
    v.arr = py::reinterpret_borrow<py::array>(coldata::native_order(values));
    if (v.arr.ndim() != 1) return std::nullopt;
    py::dtype dt = v.arr.dtype();
    char kind = dt.kind();
    size_t size = static_cast<size_t>(dt.itemsize());
    bool ok = (kind == 'f' && size == 8) || (kind == 'i' && size == 8) || (kind == 'b' && size == 1) ||
              (kind == 'O' && size == sizeof(PyObject*));
    if (!ok || !std::strchr(kinds, kind)) return std::nullopt;
    v.kind = kind;
    v.n = static_cast<size_t>(v.arr.shape(0));
    v.data = static_cast<const char*>(v.arr.data());
    v.stride = v.arr.strides(0);
    return v;
}

py::object finish(py::object out, const View& v, py::handle col) {
    return v.series ? series_like(out, col) : out;
}

// Python's float() of a text: one pass of std::from_chars for plain numerals,
// the host's own conversion for everything else (spaces, underscores, words).
double parse_float(PyObject* s) {
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &len);
    if (p && len > 0 && len < 64) {
        bool plain = true;
        for (Py_ssize_t k = 0; k < len; ++k) {
            char ch = p[k];
            if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '-' || ch == '+')) {
                plain = false;
                break;
            }
        }
        if (plain && p[0] != '+') {
            double out = 0;
            auto [end, ec] = std::from_chars(p, p + len, out);
            if (ec == std::errc() && end == p + len) return out;
        }
    }
    if (!p) PyErr_Clear();
    PyObject* f = PyFloat_FromString(s);
    if (!f) throw py::error_already_set();
    double out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return out;
}

// numpy's cast of one object to a 64-bit float: None is NaN, anything else
// goes through the host's float().
double object_to_double(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (PyUnicode_CheckExact(o)) return parse_float(o);
    if (o == Py_None || text::is_missing_cell(o)) return std::nan("");
    PyObject* f = PyNumber_Float(o);
    if (!f) throw py::error_already_set();
    double out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return out;
}

// Round toward zero without a library call (the default rounding mode does
// the work); NaN and infinities pass unchanged.
inline double trunc_zero(double y) {
    constexpr double big = 4503599627370496.0;
    return std::fabs(y) < big ? std::copysign(static_cast<double>(static_cast<int64_t>(y)), y) : y;
}

// x cut toward zero after `digits` decimal places of its shortest text form
// (the text the host prints for it), read back as the nearest double.
double cut_text_form(double x, long digits) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf - 1, x, std::chars_format::scientific);
    *res.ptr = '\0';
    const char* p = buf;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
    }
    char mant[32];
    int nm = 0;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') mant[nm++] = *p;
    }
    long exp10 = std::strtol(p + 1, nullptr, 10);  // x = 0.d1d2... * 10^(exp10 + 1)
    long keep = exp10 + digits + 1;
    if (keep <= 0) return neg ? -0.0 : 0.0;
    if (keep < nm) nm = static_cast<int>(keep);
    char out[64];
    int k = 0;
    if (neg) out[k++] = '-';
    for (int i = 0; i < nm; ++i) out[k++] = mant[i];
    k += std::snprintf(out + k, sizeof out - static_cast<size_t>(k), "e%ld", exp10 - (nm - 1));
    double r = 0;
    std::from_chars(out, out + k, r);
    return r;
}

// One element of TRUNC: trunc(step * x) / step, except where that product
// lies so near a whole number that the text form of x must decide.
double trunc_element(double x, double step, long digits) {
    if (digits >= 0 && x == trunc_zero(x)) return x;  // a whole number keeps every digit
    const double y = step * x;
    const double t = trunc_zero(y);
    const double frac = std::fabs(y - t);
    if (std::isfinite(y) && (frac > 1.0 - 1e-6 || (frac < 1e-6 && t != 0.0)) && std::fabs(y) < 1e17) {
        return cut_text_form(x, digits);
    }
    return t / step;
}

// Contiguous loops: a baseline version and an AVX2 version that rounds four
// doubles per instruction, chosen once at run time. Both give the same
// results (IEEE operations in the same order).
void trunc_loop_base(const double* x, double* o, size_t n) {
    for (size_t i = 0; i < n; ++i) o[i] = trunc_zero(x[i]);
}
void trunc_step_loop_base(const double* x, double* o, size_t n, double step, long digits) {
    for (size_t i = 0; i < n; ++i) o[i] = trunc_element(x[i], step, digits);
}

constexpr int kZero = _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC;

TC_AVX2 void trunc_loop_avx2(const double* x, double* o, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(o + i, _mm256_round_pd(_mm256_loadu_pd(x + i), kZero));
    trunc_loop_base(x + i, o + i, n - i);
}
TC_AVX2 void trunc_step_loop_avx2(const double* x, double* o, size_t n, double step, long digits) {
    const __m256d vs = _mm256_set1_pd(step);
    const __m256d hi = _mm256_set1_pd(1.0 - 1e-6);
    const __m256d lo = _mm256_set1_pd(1e-6);
    const __m256d sign = _mm256_set1_pd(-0.0);
    size_t i = 0;
    // A whole number keeps every digit when no digit left of the point is cut.
    const __m256d keep_whole = digits >= 0 ? _mm256_castsi256_pd(_mm256_set1_epi64x(-1)) : _mm256_setzero_pd();
    for (; i + 4 <= n; i += 4) {
        const __m256d xv = _mm256_loadu_pd(x + i);
        const __m256d whole = _mm256_and_pd(keep_whole, _mm256_cmp_pd(xv, _mm256_round_pd(xv, kZero), _CMP_EQ_OQ));
        const __m256d y = _mm256_mul_pd(vs, xv);
        const __m256d t = _mm256_round_pd(y, kZero);
        const __m256d frac = _mm256_andnot_pd(sign, _mm256_sub_pd(y, t));
        const __m256d near_lanes =
            _mm256_or_pd(_mm256_cmp_pd(frac, hi, _CMP_GT_OQ), _mm256_cmp_pd(frac, lo, _CMP_LT_OQ));
        const int near = _mm256_movemask_pd(_mm256_andnot_pd(whole, near_lanes));
        _mm256_storeu_pd(o + i, _mm256_blendv_pd(_mm256_div_pd(t, vs), xv, whole));
        if (near) {  // rare: let the text form decide those lanes
            for (int k = 0; k < 4; ++k) {
                if (near & (1 << k)) o[i + static_cast<size_t>(k)] = trunc_element(x[i + static_cast<size_t>(k)], step, digits);
            }
        }
    }
    trunc_step_loop_base(x + i, o + i, n - i, step, digits);
}


// ---- ROUND of floats: the decimal nearest the value the float holds ---------
//
// round(x, d) of the host: x's exact binary value rounded to d decimal places
// (ties, which only an exact half is, to even), read back as the nearest
// double. With f = 10**|d| exact (|d| <= 22) the rounding is decided on the
// exact product (or quotient): its error term comes from one fused
// multiply-add, and the comparison with the half-way point is exact; the
// result r / f (r * f) of the whole number r is then the nearest double of
// that decimal, as the host's reading of its digits gives it.

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr double k2p52 = 4503599627370496.0, k2p53 = 9007199254740992.0;

// The whole number nearest the exact value fl + 0.5 + s (s's sign alone
// counts; 0: an exact half, to even).
inline double nearest_whole(double fl, double s) {
    if (s > 0) return fl + 1;
    if (s < 0) return fl;
    return std::fmod(fl, 2.0) == 0 ? fl : fl + 1;
}

// The vector pass of d >= 0 places (f = 10**d) over contiguous values: each
// row's rounding where its scaled value lies clearly off a half-way point
// (farther than the product's rounding error could move it); the rows near
// one are written as they are and noted in `near` for the exact scalar road.
TC_AVX2 void round_places_avx2(const double* x, double* o, size_t n, double f, std::vector<size_t>& near) {
    const __m256d vf = _mm256_set1_pd(f), half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1.0);
    const __m256d sign = _mm256_set1_pd(-0.0), tiny = _mm256_set1_pd(1.0 / k2p52), top = _mm256_set1_pd(k2p53);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256d a = _mm256_andnot_pd(sign, v);
        const __m256d p = _mm256_mul_pd(a, vf);
        const __m256d fl = _mm256_floor_pd(p);
        const __m256d t = _mm256_sub_pd(_mm256_sub_pd(p, fl), half);
        // |t| within p * 2**-52 of zero: the exact product may lie on the other side
        const __m256d close = _mm256_cmp_pd(_mm256_andnot_pd(sign, t), _mm256_mul_pd(p, tiny), _CMP_LE_OQ);
        const __m256d up = _mm256_and_pd(_mm256_cmp_pd(t, _mm256_setzero_pd(), _CMP_GT_OQ), one);
        __m256d r = _mm256_div_pd(_mm256_add_pd(fl, up), vf);
        r = _mm256_or_pd(r, _mm256_and_pd(sign, v));  // r >= 0: x's sign
        // beyond 2**53 after scaling (infinities too) and NaN: the value itself
        const __m256d keep = _mm256_cmp_pd(p, top, _CMP_NLT_UQ);
        r = _mm256_blendv_pd(r, v, keep);
        _mm256_storeu_pd(o + i, r);
        int m = _mm256_movemask_pd(_mm256_andnot_pd(keep, close));
        while (m) {
            const int k = __builtin_ctz(static_cast<unsigned>(m));
            near.push_back(i + static_cast<size_t>(k));
            m &= m - 1;
        }
    }
    for (; i < n; ++i) near.push_back(i);
}

// round(x, digits) by the host itself, for the rows round_places leaves to it.
double host_round(double x, py::handle digits) {
    TC_STD(round, "builtins", "round");
    py::float_ v(x);
    py::object r = call(round, {v.ptr(), digits.ptr()});
    const double out = PyFloat_AsDouble(r.ptr());
    if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// o[i] = round_places of n float64 values at byte stride `stride`; the rows
// the host must round are noted in `host` (their o[i] holds x).
void round_places_into(const char* in, ssize_t stride, size_t n, long d, double* o, std::vector<size_t>& host) {
    tc::without_gil([&] {
        std::vector<size_t> near;
        const double* x = reinterpret_cast<const double*>(in);
        const bool vector = stride == 8 && d >= 0 && d <= 22 && has_avx2();
        if (vector) {
            round_places_avx2(x, o, n, kPow10[d], near);
        }
        auto one = [&](size_t i) {
            const double v = *reinterpret_cast<const double*>(in + static_cast<ssize_t>(i) * stride);
            if (!round_places(v, d, o[i])) {
                o[i] = v;
                host.push_back(i);
            }
        };
        if (vector) {
            for (size_t i : near) one(i);
        } else {
            for (size_t i = 0; i < n; ++i) one(i);
        }
    });
}

}  // namespace

namespace {
std::atomic<int> widest_pass{2};
}  // namespace

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes && widest_pass.load(std::memory_order_relaxed) >= 1;
}
bool has_avx512f() {
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes && widest_pass.load(std::memory_order_relaxed) >= 2;
}
bool has_avx512dq() {
    static const bool yes = __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return yes && widest_pass.load(std::memory_order_relaxed) >= 2;
}
int set_widest_pass(int widest) { return widest_pass.exchange(std::clamp(widest, 0, 2)); }

long places_of(PyObject* digits) {
    // beyond +-400 places every float rounds as at 400 (itself) or -400 (a zero)
    int overflow = 0;
    const long d = PyLong_AsLongAndOverflow(digits, &overflow);
    if (overflow) return overflow > 0 ? 400 : -400;
    return std::clamp(d, -400L, 400L);
}

bool round_places(double x, long d, double& out) {
    const double a = std::fabs(x);
    if (!(a < HUGE_VAL) || a == 0) {  // NaN, infinities and zeros are their own rounding
        out = x;
        return true;
    }
    if (d >= 0) {
        if (d > 22) {
            // 10**d times a value from 1e-7 up lies beyond 2**53: x keeps every digit
            if (a < 1e-7) return false;
            out = x;
            return true;
        }
        const double f = kPow10[d];
        const double p = a * f;
        if (p >= k2p53) {  // a whole number at that scale: x's own digits
            out = x;
            return true;
        }
        const double fl = std::floor(p);
        const double e = std::fma(a, f, -p);  // a * f == p + e exactly
        // (p - fl is exact; so is its difference from 0.5 wherever it is near it)
        out = std::copysign(nearest_whole(fl, (p - fl - 0.5) + e) / f, x);
        return true;
    }
    if (d < -22) {
        if (a >= 1e22) return false;
        out = std::copysign(0.0, x);  // less than half of 10**-d
        return true;
    }
    const double f = kPow10[-d];
    const double q = a / f;
    if (q >= k2p53) {
        out = x;
        return true;
    }
    if (q >= k2p52) return false;
    const double fl = std::floor(q);
    // a against (fl + 0.5) * f == h + l exactly (a - h exact where they are near)
    const double m = fl + 0.5, h = m * f, l = std::fma(m, f, -h);
    const double r = nearest_whole(fl, (a - h) - l) * f;
    if (!(r < HUGE_VAL)) return false;  // the host refuses a rounded value beyond the doubles
    out = std::copysign(r, x);
    return true;
}

std::optional<int64_t> int64_of(py::handle x) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

std::optional<py::object> reduce_columns(Reduce op, const std::vector<py::object>& cols, py::handle row_count) {
    // Columns as views; a number stands for a column of equal values.
    std::vector<View> views;
    std::vector<double> constants(cols.size(), 0.0);
    std::vector<bool> is_constant(cols.size(), false);
    size_t n = 0;
    bool have_n = false;
    for (size_t k = 0; k < cols.size(); ++k) {
        PyObject* c = cols[k].ptr();
        if (PyFloat_CheckExact(c) || PyLong_CheckExact(c)) {
            const double x = PyFloat_AsDouble(c);
            if (x == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return std::nullopt;
            }
            constants[k] = x;
            is_constant[k] = true;
            views.emplace_back();
            continue;
        }
        auto v = view_of(cols[k], "fib");
        if (!v || (have_n && v->n != n)) return std::nullopt;
        n = v->n;
        have_n = true;
        views.push_back(*v);
    }
    if (!have_n) return std::nullopt;
    if (std::find(is_constant.begin(), is_constant.end(), true) != is_constant.end()) {
        // A constant is a column of row_count values: a mismatch is numpy's error to raise.
        if (!PyLong_CheckExact(row_count.ptr()) || PyLong_AsSsize_t(row_count.ptr()) != static_cast<Py_ssize_t>(n)) {
            PyErr_Clear();
            return std::nullopt;
        }
    }
    py::array_t<double> out(static_cast<ssize_t>(n));
    double* o = out.mutable_data();
    tc::without_gil([&] {
        const bool nan_skip = op == Reduce::NANSUM || op == Reduce::NANPROD;
        const double neutral = op == Reduce::NANSUM ? 0.0 : 1.0;
        const bool add = op == Reduce::SUM || op == Reduce::NANSUM;
        for (size_t k = 0; k < views.size(); ++k) {
            const View& v = views[k];
            if (is_constant[k]) {
                double x = constants[k];
                if (nan_skip && std::isnan(x)) x = neutral;
                if (k == 0) {
                    for (size_t i = 0; i < n; ++i) o[i] = x;
                } else if (add) {
                    for (size_t i = 0; i < n; ++i) o[i] += x;
                } else {
                    for (size_t i = 0; i < n; ++i) o[i] *= x;
                }
                continue;
            }
            if (v.kind == 'f' && v.stride == 8) {
                const double* x = reinterpret_cast<const double*>(v.data);
                if (k == 0) {
                    for (size_t i = 0; i < n; ++i) o[i] = nan_skip && std::isnan(x[i]) ? neutral : x[i];
                } else if (add) {
                    if (nan_skip) {
                        for (size_t i = 0; i < n; ++i) o[i] += std::isnan(x[i]) ? 0.0 : x[i];
                    } else {
                        for (size_t i = 0; i < n; ++i) o[i] += x[i];
                    }
                } else {
                    if (nan_skip) {
                        for (size_t i = 0; i < n; ++i) o[i] *= std::isnan(x[i]) ? 1.0 : x[i];
                    } else {
                        for (size_t i = 0; i < n; ++i) o[i] *= x[i];
                    }
                }
                continue;
            }
            for (size_t i = 0; i < n; ++i) {
                double x = v.as_double(i);
                if (nan_skip && std::isnan(x)) x = neutral;
                if (k == 0) {
                    o[i] = x;
                } else if (add) {
                    o[i] += x;
                } else {
                    o[i] *= x;
                }
            }
        }
    });
    return py::object(out);
}

std::optional<py::object> round_column(py::handle col, py::handle digits) {
    if (!PyLong_CheckExact(digits.ptr())) return std::nullopt;
    const long d = places_of(digits.ptr());
    auto data = coldata::data_of(col, "f");
    if (!data) {
        // a column of its own class over float64 values: on its labels
        auto v = view_of(col, "f");
        if (!v) return std::nullopt;
        py::array_t<double> out(static_cast<ssize_t>(v->n));
        std::vector<size_t> host;
        round_places_into(v->data, v->stride, v->n, d, out.mutable_data(), host);
        for (size_t i : host) out.mutable_data()[i] = host_round(out.mutable_data()[i], digits);
        return finish(out, *v, col);
    }
    if (data->itemsize() != 8) {
        // float32 values are each row's floats as float64; a column of another storage is not ours
        if (data->itemsize() != 4) return std::nullopt;
        data->values = tc::attr(data->values, "astype")("float64");
    }
    const auto x = py::reinterpret_borrow<py::array>(data->values);
    const size_t n = static_cast<size_t>(x.shape(0));
    py::array_t<double> out(static_cast<ssize_t>(n));
    std::vector<size_t> host;
    round_places_into(static_cast<const char*>(x.data()), x.strides(0), n, d, out.mutable_data(), host);
    if (!host.empty()) {
        // rows the host rounds itself (more places than a double's powers of ten hold exactly, a rounded
        // value beyond the doubles: its OverflowError); a missing row is none
        const bool* missing = data->mask ? static_cast<const bool*>(py::reinterpret_borrow<py::array>(data->mask).data())
                                         : nullptr;
        double* o = out.mutable_data();
        for (size_t i : host) {
            if (missing && missing[i]) continue;
            o[i] = host_round(o[i], digits);
        }
    }
    return coldata::as_column(std::move(out), *data);
}

std::optional<py::object> trunc_column(py::handle col, py::handle digits) {
    auto v = view_of(col, "fi");
    if (!v) return std::nullopt;
    // The step as the host computes it (its overflow error included).
    py::object step_obj = checked(PyNumber_Power(py::float_(10.0).ptr(), digits.ptr(), Py_None));
    const double step = PyFloat_AsDouble(step_obj.ptr());
    int overflow = 0;
    long d = PyLong_AsLongAndOverflow(digits.ptr(), &overflow);
    if (overflow < 0 || d < -400) d = -400;  // nothing of any double is kept
    py::array_t<double> out(static_cast<ssize_t>(v->n));
    double* o = out.mutable_data();
    if (step == 0.0) {
        for (size_t i = 0; i < v->n; ++i) {
            const double x = v->as_double(i);
            o[i] = std::isfinite(x) ? std::copysign(0.0, x) : x;
        }
        return finish(out, *v, col);
    }
    tc::without_gil([&] {
        if (v->kind == 'f' && v->stride == 8) {
            (has_avx2() ? trunc_step_loop_avx2 : trunc_step_loop_base)(reinterpret_cast<const double*>(v->data), o,
                                                                       v->n, step, d);
        } else {
            for (size_t i = 0; i < v->n; ++i) o[i] = trunc_element(v->as_double(i), step, d);
        }
    });
    return finish(out, *v, col);
}

bool floats_beyond_integers(py::handle col) {
    auto v = view_of(col, "f");
    if (!v) return false;
    bool beyond = false;
    tc::without_gil([&] {
        for (size_t i = 0; i < v->n; ++i) {
            const double x = std::fabs(v->f(i));
            beyond |= x >= 9007199254740992.0 && x != HUGE_VAL;
        }
    });
    return beyond;
}

std::optional<py::object> int_column(py::handle col, bool int2) {
    auto v = view_of(col, int2 ? "fiO" : "f");
    if (!v) return std::nullopt;
    const size_t n = v->n;
    if (!int2) {
        py::array_t<double> out(static_cast<ssize_t>(n));
        double* o = out.mutable_data();
        tc::without_gil([&] {
            if (v->stride == 8) {
                (has_avx2() ? trunc_loop_avx2 : trunc_loop_base)(reinterpret_cast<const double*>(v->data), o, n);
            } else {
                for (size_t i = 0; i < n; ++i) o[i] = trunc_zero(v->f(i));
            }
        });
        return py::object(out);
    }
    std::vector<double> tmp;
    const double* src = nullptr;
    if (v->kind == 'O') {
        tmp.resize(n);
        for (size_t i = 0; i < n; ++i) tmp[i] = object_to_double(v->o(i));
        src = tmp.data();
    }
    py::array_t<int64_t> out(static_cast<ssize_t>(n));
    int64_t* o = out.mutable_data();
    bool nan = false, inf = false, huge = false;
    if (v->kind == 'i') {
        // Integers through a double and back, as the cast to floats and back
        // rounds those beyond 2**53.
        tc::without_gil([&] {
            for (size_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(v->i64(i));
                huge = huge || t >= 9223372036854775808.0;
                o[i] = huge ? 0 : static_cast<int64_t>(t);
            }
        });
        if (huge) return std::nullopt;
        return py::object(out);
    }
    tc::without_gil([&] {
        for (size_t i = 0; i < n; ++i) {
            double t = trunc_zero(src ? src[i] : v->as_double(i));
            if (std::isnan(t)) {
                nan = true;
                break;
            }
            if (std::isinf(t)) {
                inf = true;
                break;
            }
            if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
                huge = true;
                break;
            }
            o[i] = static_cast<int64_t>(t);
        }
    });
    if (nan) tc::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (inf) tc::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    if (huge) return std::nullopt;  // numpy's own cast decides what a number beyond 64 bits becomes
    return py::object(out);
}

std::optional<py::object> value_column(py::handle col) {
    // texts of pandas' other storages (Arrow, "string"): their cells, pandas' NA for a missing one
    if (auto texts = text::column_texts(col); texts && texts->string_dtype) return value_column(texts->values);
    auto v = view_of(col, "fibO");
    if (!v) return std::nullopt;
    const size_t n = v->n;
    py::array_t<double> out(static_cast<ssize_t>(n));
    double* o = out.mutable_data();
    if (v->kind == 'O') {
        for (size_t i = 0; i < n; ++i) o[i] = object_to_double(v->o(i));
    } else {
        tc::without_gil([&] {
            for (size_t i = 0; i < n; ++i) o[i] = v->as_double(i);
        });
    }
    return py::object(out);
}

std::optional<py::object> fill_nan_column(py::handle col, py::handle r) {
    if (!(PyFloat_CheckExact(r.ptr()) || PyLong_CheckExact(r.ptr()))) return std::nullopt;
    auto v = view_of(col, "f");
    if (!v) return std::nullopt;
    const double fill = PyFloat_AsDouble(r.ptr());
    if (fill == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::array_t<double> out(static_cast<ssize_t>(v->n));
    double* o = out.mutable_data();
    tc::without_gil([&] {
        for (size_t i = 0; i < v->n; ++i) {
            const double x = v->f(i);
            o[i] = std::isnan(x) ? fill : x;
        }
    });
    return py::object(out);
}

namespace {

// An int64 operand: a column (numpy array or Series of int64) or one host
// integer standing for every row.
struct IntOperand {
    std::optional<View> col;
    int64_t value = 0;
    int64_t at(size_t i) const { return col ? col->i64(i) : value; }
};

std::optional<IntOperand> int_operand(py::handle x) {
    IntOperand o;
    if (PyLong_CheckExact(x.ptr())) {
        auto v = int64_of(x);
        if (!v) return std::nullopt;
        o.value = *v;
        return o;
    }
    o.col = view_of(x, "i");
    if (!o.col) return std::nullopt;
    return o;
}

[[noreturn]] void int64_overflow(const char* name) {
    tc::raise(PyExc_OverflowError, std::string(name) + " result does not fit in a 64-bit integer");
}

// |x| as an unsigned 64-bit number (INT64_MIN included).
inline uint64_t magnitude(int64_t x) { return x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x); }

// The rows of the result of one or two operands and the labels it takes: a
// column beside a number, or two columns of one length (Series on one index;
// anything else is left to numpy and pandas).
struct Rows {
    size_t n = 0;
    std::optional<Labels> labels;  // a Series result
};
std::optional<Rows> int_rows(const IntOperand& a, const IntOperand& b, py::handle ca, py::handle cb) {
    if (!a.col && !b.col) return std::nullopt;
    Rows rows;
    if (a.col && b.col) {
        if (a.col->n != b.col->n || a.col->series != b.col->series) return std::nullopt;
        if (a.col->series && !(rows.labels = shared_labels(ca, cb))) return std::nullopt;
    } else if ((a.col ? a : b).col->series) {
        py::handle series = a.col ? ca : cb;
        rows.labels = Labels{tc::attr(series, "index"), tc::attr(series, "name")};
    }
    rows.n = (a.col ? a : b).col->n;
    return rows;
}

py::object labelled(py::handle array, const std::optional<Labels>& labels) {
    if (!labels) return py::reinterpret_borrow<py::object>(array);
    return make_series(array, labels->index, labels->name);
}

template <class F>
std::optional<py::object> int_elementwise(const char* name, py::handle ca, py::handle cb, F&& op) {
    auto a = int_operand(ca);
    if (!a) return std::nullopt;
    auto b = int_operand(cb);
    if (!b) return std::nullopt;
    auto rows = int_rows(*a, *b, ca, cb);
    if (!rows) return std::nullopt;
    const size_t n = rows->n;
    py::array_t<int64_t> out(static_cast<ssize_t>(n));
    int64_t* o = out.mutable_data();
    bool overflow = false;
    tc::without_gil([&] {
        for (size_t i = 0; i < n && !overflow; ++i) overflow = !op(a->at(i), b->at(i), o[i]);
    });
    if (overflow) int64_overflow(name);
    return labelled(out, rows->labels);
}

// x ** e for e >= 0; false when the result leaves int64.
inline bool power_int64(int64_t x, int64_t e, int64_t& out) {
    int64_t r = 1, b = x;
    while (e > 0) {
        if ((e & 1) && __builtin_mul_overflow(r, b, &r)) return false;
        e >>= 1;
        if (e > 0 && __builtin_mul_overflow(b, b, &b)) return false;
    }
    out = r;
    return true;
}

// x * x of each element (wrapping); whether any |x| passes `safe`.
bool square_loop_base(const int64_t* x, int64_t* o, size_t n, uint64_t safe) {
    bool over = false;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t v = static_cast<uint64_t>(x[i]);
        o[i] = static_cast<int64_t>(v * v);
        over |= magnitude(x[i]) > safe;
    }
    return over;
}
// The same four elements at a time: the low 64 bits of v * v are
// lo * lo + (lo * hi << 33) for the 32-bit halves of v.
TC_AVX2 bool square_loop_avx2(const int64_t* x, int64_t* o, size_t n, uint64_t safe) {
    const __m256i hi_limit = _mm256_set1_epi64x(static_cast<int64_t>(std::min<uint64_t>(safe, INT64_MAX)));
    const __m256i lo_limit = _mm256_sub_epi64(_mm256_setzero_si256(), hi_limit);
    __m256i over = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        const __m256i low = _mm256_mul_epu32(v, v);
        const __m256i cross = _mm256_mul_epu32(v, _mm256_srli_epi64(v, 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), _mm256_add_epi64(low, _mm256_slli_epi64(cross, 33)));
        over = _mm256_or_si256(over, _mm256_or_si256(_mm256_cmpgt_epi64(v, hi_limit), _mm256_cmpgt_epi64(lo_limit, v)));
    }
    return !_mm256_testz_si256(over, over) || square_loop_base(x + i, o + i, n - i, safe);
}

// x ** e of every element of an int64 column, for one exponent e >= 0, into
// `o`; false when a result leaves int64. Most columns hold no element whose
// power could leave it: one plain pass (wrapping, in unsigned arithmetic)
// notes whether any element passes the largest safe magnitude, and only
// then are the elements worked out again with every product checked.
// `missing` (a bool per row, or null): rows whose values are missing, whose
// powers wrap unchecked as numpy's do (a nullable column's data there is
// not the user's).
bool power_column(const View& x, int64_t e, int64_t* o, const bool* missing) {
    uint64_t safe = 0;  // the largest m with m ** e < 2 ** 63
    if (e <= 1) {
        safe = UINT64_MAX;
    } else {
        safe = static_cast<uint64_t>(std::pow(9223372036854775807.0, 1.0 / static_cast<double>(e)));
        auto fits = [e](uint64_t m) {
            if (m <= 1) return true;
            if (e >= 63) return false;  // 2 ** 63 and up
            uint64_t r = 1;
            for (int64_t k = 0; k < e; ++k) {
                if (__builtin_mul_overflow(r, m, &r) || r > uint64_t{INT64_MAX}) return false;
            }
            return true;
        };
        while (safe > 0 && !fits(safe)) --safe;
        while (fits(safe + 1)) ++safe;
    }
    auto wrapped = [e](int64_t v) {
        uint64_t r = 1, b = static_cast<uint64_t>(v);
        for (int64_t k = e; k > 0; k >>= 1) {
            if (k & 1) r *= b;
            b *= b;
        }
        return static_cast<int64_t>(r);
    };
    const size_t n = x.n;
    bool over = false;
    if (x.stride == 8) {
        const auto* in = reinterpret_cast<const int64_t*>(x.data);
        if (e == 2) {
            over = has_avx2() ? square_loop_avx2(in, o, n, safe) : square_loop_base(in, o, n, safe);
        } else {
            for (size_t i = 0; i < n; ++i) {
                o[i] = wrapped(in[i]);
                over = over || magnitude(in[i]) > safe;
            }
        }
    } else {
        over = true;
    }
    if (!over) return true;
    for (size_t i = 0; i < n; ++i) {
        if (missing && missing[i]) {
            o[i] = wrapped(x.i64(i));
        } else if (!power_int64(x.i64(i), e, o[i])) {
            return false;
        }
    }
    return true;
}

// Rows of narrower integers as int64, `n` from `in` (numpy kind and width
// `kind`, `size`, at byte stride `stride`) into `o`: a baseline version and
// an AVX2 one (the same loops, four or eight rows per instruction), chosen at
// run time.
[[gnu::always_inline]] inline void widen_loops(char kind, size_t size, const char* in, ssize_t stride, size_t n,
                                               int64_t* __restrict o) {
    auto each = [&](auto zero) {
        using T = decltype(zero);
        if (stride == sizeof(T)) {  // contiguous: one vectorised loop
            const T* __restrict p = reinterpret_cast<const T*>(in);
            for (size_t i = 0; i < n; ++i) o[i] = p[i];
            return;
        }
        for (size_t i = 0; i < n; ++i) o[i] = *reinterpret_cast<const T*>(in + static_cast<ssize_t>(i) * stride);
    };
    if (kind == 'i') {
        size == 1 ? each(int8_t{}) : size == 2 ? each(int16_t{}) : each(int32_t{});
    } else {
        size == 1 ? each(uint8_t{}) : size == 2 ? each(uint16_t{}) : each(uint32_t{});
    }
}
void widen_base(char kind, size_t size, const char* in, ssize_t stride, size_t n, int64_t* o) {
    widen_loops(kind, size, in, stride, n, o);
}
TC_AVX2 void widen_avx2(char kind, size_t size, const char* in, ssize_t stride, size_t n, int64_t* o) {
    widen_loops(kind, size, in, stride, n, o);
}
void widen(char kind, size_t size, const char* in, ssize_t stride, size_t n, int64_t* o) {
    (has_avx2() ? widen_avx2 : widen_base)(kind, size, in, stride, n, o);
}

// x ** e of rows of narrower integers (as widen_loops reads them) into int64 in
// one pass: for a width whose every value to that power lies within int64, so
// that no row is checked. Squares are one widening multiplication a row.
[[gnu::always_inline]] inline void widen_power_loops(char kind, size_t size, const char* in, ssize_t stride,
                                                     size_t n, int64_t e, int64_t* __restrict o) {
    auto each = [&](auto zero) {
        using T = decltype(zero);
        if (e == 2 && stride == sizeof(T)) {
            const T* __restrict p = reinterpret_cast<const T*>(in);
            for (size_t i = 0; i < n; ++i) o[i] = int64_t{p[i]} * int64_t{p[i]};
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            // in unsigned arithmetic: the last squaring of the base may pass int64 unused
            uint64_t b = static_cast<uint64_t>(int64_t{*reinterpret_cast<const T*>(in + static_cast<ssize_t>(i) * stride)});
            uint64_t r = 1;
            for (int64_t k = e; k > 0; k >>= 1) {
                if (k & 1) r *= b;
                b *= b;
            }
            o[i] = static_cast<int64_t>(r);
        }
    };
    if (kind == 'i') {
        size == 1 ? each(int8_t{}) : size == 2 ? each(int16_t{}) : each(int32_t{});
    } else {
        size == 1 ? each(uint8_t{}) : size == 2 ? each(uint16_t{}) : each(uint32_t{});
    }
}
void widen_power_base(char kind, size_t size, const char* in, ssize_t stride, size_t n, int64_t e, int64_t* o) {
    widen_power_loops(kind, size, in, stride, n, e, o);
}
TC_AVX2 void widen_power_avx2(char kind, size_t size, const char* in, ssize_t stride, size_t n, int64_t e,
                              int64_t* o) {
    widen_power_loops(kind, size, in, stride, n, e, o);
}

// Whether every value of integers of numpy kind `kind` and `size` bytes, to the
// power e >= 0, lies within int64.
bool width_power_fits(char kind, size_t size, int64_t e) {
    const unsigned bits = static_cast<unsigned>(size) * 8;
    const uint64_t most = kind == 'i' ? uint64_t{1} << (bits - 1) : (uint64_t{1} << bits) - 1;
    uint64_t r = 1;
    for (int64_t k = 0; k < e; ++k) {
        if (__builtin_mul_overflow(r, most, &r) || r > uint64_t{INT64_MAX}) return false;
    }
    return true;
}

// An int64 column (nullable too when `nullable`) worked out into a new int64
// column on its labels by body(values, out, missing) without the GIL, refused
// naming `name` when body finds a result that leaves int64; nothing for other
// operands. A column of narrower integers (see widened_by_kernels) reaches
// body as int64 a block at a time, widened in the caches: no int64 copy of
// the whole column is made first; where `whole` (kind, size, in, stride, n,
// out) takes such a column in one pass (it returns whether it did), nothing
// is widened.
template <class F, class W = std::nullptr_t>
std::optional<py::object> int64_column(const char* name, py::handle col, bool nullable, F&& body,
                                       [[maybe_unused]] W&& whole = nullptr) {
    auto d = coldata::data_of(col, "iu");
    if (!d || (d->mask && !nullable)) return std::nullopt;
    const bool narrow = d->itemsize() < 8;
    if (!narrow && d->kind() != 'i') return std::nullopt;
    const auto values = py::reinterpret_borrow<py::array>(d->values);
    std::optional<View> x;
    if (narrow) {
        x.emplace();
        x->arr = values;
        x->n = static_cast<size_t>(values.shape(0));
    } else if (!(x = view_of(d->values, "i"))) {
        return std::nullopt;
    }
    const bool* missing = d->mask ? static_cast<const bool*>(py::reinterpret_borrow<py::array>(d->mask).data()) : nullptr;
    if (missing && py::reinterpret_borrow<py::array>(d->mask).strides(0) != 1) return std::nullopt;
    // labelled first, then computed (see coldata::FloatColumn)
    py::array_t<int64_t> out(static_cast<ssize_t>(x->n));
    py::object column = coldata::as_column(out, *d);
    int64_t* o = out.mutable_data();
    bool fits = true;
    if (!narrow) {
        tc::without_gil([&] { fits = body(*x, o, missing); });
    } else {
        constexpr size_t kBlock = 2048;
        View block = *x;  // its array held here, with the GIL
        const char kind = d->kind();
        const size_t size = d->itemsize();
        const char* in = static_cast<const char*>(values.data());
        const ssize_t stride = values.strides(0);
        tc::without_gil([&] {
            if constexpr (!std::is_null_pointer_v<std::decay_t<W>>) {
                if (whole(kind, size, in, stride, x->n, o)) return;
            }
            int64_t wide[kBlock];
            block.kind = 'i';
            block.data = reinterpret_cast<const char*>(wide);
            block.stride = sizeof(int64_t);
            for (size_t at = 0; at < x->n && fits; at += kBlock) {
                block.n = std::min(kBlock, x->n - at);
                widen(kind, size, in + static_cast<ssize_t>(at) * stride, stride, block.n, wide);
                fits = body(block, o + at, missing ? missing + at : nullptr);
            }
        });
    }
    if (!fits) int64_overflow(name);
    return column;
}

// An int64 column and one exponent e >= 0 (a host integer), as power_column
// works them out; nothing for other operands. `nullable`: a nullable column
// is taken too (numpy's ufunc over its data, missing rows kept missing).
std::optional<py::object> int_power_by(const char* name, py::handle col, py::handle p, bool nullable) {
    if (!PyLong_CheckExact(p.ptr())) return std::nullopt;
    const auto exponent = int64_of(p);
    if (!exponent || *exponent < 0) return std::nullopt;
    const int64_t e = *exponent;
    auto whole = [e](char kind, size_t size, const char* in, ssize_t stride, size_t n, int64_t* o) {
        if (!width_power_fits(kind, size, e)) return false;
        (has_avx2() ? widen_power_avx2 : widen_power_base)(kind, size, in, stride, n, e, o);
        return true;
    };
    return int64_column(
        name, col, nullable, [e](const View& x, int64_t* o, const bool* missing) { return power_column(x, e, o, missing); },
        whole);
}

}  // namespace

double int_limit(py::handle x) {
    if (PyLong_Check(x.ptr())) {
        const double d = PyLong_AsDouble(x.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return HUGE_VAL;
        }
        return std::fabs(d);
    }
    PyObject* d = PyObject_GetAttrString(x.ptr(), "dtype");
    if (!d) {
        PyErr_Clear();
        return HUGE_VAL;
    }
    py::object dtype = py::reinterpret_steal<py::object>(d);
    if (!py::isinstance<py::dtype>(dtype)) return HUGE_VAL;
    const auto dt = py::reinterpret_borrow<py::dtype>(dtype);
    const int bits = static_cast<int>(dt.itemsize()) * 8;
    if (dt.kind() == 'i') return std::ldexp(1.0, bits - 1);
    if (dt.kind() == 'u') return std::ldexp(1.0, bits) - 1;
    return HUGE_VAL;
}

// One int64 value rounded (ties to even) or cut toward zero to a multiple of
// m, worked out in W (int64 for m = 10 ** K, K <= 18, given as a constant the
// compiler knows, so that each quotient is a multiplication; __int128
// beyond), into `res`; whether the result leaves int64 (res is then 0).
// Without a branch on the value: which way a row rounds is as good as
// random, and a mispredicted branch per row costs more than its arithmetic.
template <class W, class M>
inline bool round_one(W v, bool toward_zero, M m, int64_t& res) {
    const W q = v / W(m);
    const W r = v - q * W(m);
    const W twice = 2 * (r < 0 ? -r : r);
    // past half, or half with an odd quotient: one step away from zero
    const W away = W(!toward_zero) & (W(twice > W(m)) | (W(twice == W(m)) & q));
    const W sign = (v >> (sizeof(W) * 8 - 1)) | 1;  // -1 or 1
    const W qq = q + (away & 1) * sign;
    bool beyond;
    if constexpr (sizeof(W) == sizeof(int64_t)) {
        beyond = __builtin_mul_overflow(qq, W(m), &res);
    } else {
        const W wide = qq * W(m);
        beyond = wide > INT64_MAX || wide < INT64_MIN;
        res = static_cast<int64_t>(wide);
    }
    res = beyond ? 0 : res;
    return beyond;
}

// Rows i0..n-1 by round_one; false where a row holding a value leaves int64.
template <class W, class M>
bool round_rows(bool toward_zero, const View& x, size_t i0, int64_t* o, const bool* missing, M m) {
    bool outside = false;
    for (size_t i = i0; i < x.n; ++i) outside |= round_one<W>(W(x.i64(i)), toward_zero, m, o[i]) & !(missing && missing[i]);
    return !outside;
}

// The same for contiguous values and m = 10 ** K, K <= 9, four rows at a
// time wherever the four lie within +-2 ** 31: there each quotient is the
// double quotient cut toward zero (a quotient that is not whole lies at least
// 1 / m from a whole one, 2 ** -31 of its size: more than a double's rounding
// reaches), and every product and difference is exact in doubles. Four rows
// with one beyond go by round_one, as do the last rows. Returns the row from
// which round_rows goes on (n when all are done) and whether a row left int64.
template <int64_t M>
TC_AVX2 size_t round_rows_avx2(bool toward_zero, const int64_t* in, int64_t* o, size_t n, const bool* missing,
                               bool& outside) {
    const __m256d md = _mm256_set1_pd(static_cast<double>(M));
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d up = toward_zero ? _mm256_setzero_pd() : _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    // x + 1.5 * 2 ** 52 holds a whole x below 2 ** 51 in the low bits of its mantissa
    const __m256d magic = _mm256_set1_pd(6755399441055744.0);
    const __m256i lo = _mm256_set1_epi64x(-(int64_t{1} << 31) - 1), hi = _mm256_set1_epi64x(int64_t{1} << 31);
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi64(v, lo), _mm256_cmpgt_epi64(hi, v));
        if (_mm256_movemask_epi8(inside) != -1) {
            for (size_t k = i; k < i + 4; ++k) {
                outside |= round_one<int64_t>(in[k], toward_zero, std::integral_constant<int64_t, M>{}, o[k]) &
                           !(missing && missing[k]);
            }
            continue;
        }
        const __m256d d = _mm256_cvtepi32_pd(_mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, low_halves)));
        const __m256d q = _mm256_round_pd(_mm256_div_pd(d, md), kZero);
        const __m256d r = _mm256_sub_pd(d, _mm256_mul_pd(q, md));
        const __m256d twice = _mm256_andnot_pd(sign_bit, _mm256_add_pd(r, r));
        const __m256d qh = _mm256_mul_pd(q, half);
        const __m256d odd = _mm256_cmp_pd(qh, _mm256_round_pd(qh, kZero), _CMP_NEQ_OQ);
        const __m256d away = _mm256_and_pd(up, _mm256_or_pd(_mm256_cmp_pd(twice, md, _CMP_GT_OQ),
                                                             _mm256_and_pd(_mm256_cmp_pd(twice, md, _CMP_EQ_OQ), odd)));
        const __m256d step = _mm256_and_pd(away, _mm256_or_pd(_mm256_and_pd(d, sign_bit), one));
        const __m256d res = _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(q, step), md), magic);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i),
                            _mm256_sub_epi64(_mm256_castpd_si256(res), _mm256_castpd_si256(magic)));
    }
    return i;
}

template <int K>
bool round_by_power(int k, bool toward_zero, const View& x, int64_t* o, const bool* missing) {
    if constexpr (K > 18) {
        __int128 m = 1;
        for (int j = 0; j < k; ++j) m *= 10;
        return round_rows<__int128>(toward_zero, x, 0, o, missing, m);
    } else {
        constexpr int64_t M = [] {
            int64_t m = 1;
            for (int j = 0; j < K; ++j) m *= 10;
            return m;
        }();
        if (k != K) return round_by_power<K + 1>(k, toward_zero, x, o, missing);
        size_t from = 0;
        bool outside = false;
        if constexpr (K <= 9) {
            if (x.stride == 8 && has_avx2()) {
                from = round_rows_avx2<M>(toward_zero, reinterpret_cast<const int64_t*>(x.data), o, x.n, missing,
                                          outside);
            }
        }
        const bool rest = round_rows<int64_t>(toward_zero, x, from, o, missing, std::integral_constant<int64_t, M>{});
        return rest && !outside;
    }
}

// ROUND (ties to even, as the host rounds integers) or TRUNC (toward zero) of
// an int64 column to a multiple of 10 ** -digits, digits <= 0, exactly in
// int64 or refused; missing rows stay missing.
std::optional<py::object> int_round(const char* name, py::handle col, long digits, bool toward_zero) {
    if (digits > 0) return std::nullopt;
    return int64_column(name, col, true, [digits, toward_zero](const View& x, int64_t* o, const bool* missing) {
        if (digits == 0) {
            for (size_t i = 0; i < x.n; ++i) o[i] = x.i64(i);
            return true;
        }
        if (digits <= -20) {  // 10 ** 20 is more than twice any int64
            std::fill(o, o + x.n, 0);
            return true;
        }
        return round_by_power<1>(static_cast<int>(-digits), toward_zero, x, o, missing);
    });
}


bool widened_by_kernels(py::handle col) {
    auto d = coldata::data_of(col, "iu");
    return d && d->itemsize() < 8;
}

std::optional<py::object> int_power(py::handle col, py::handle p, const char* name, bool nullable) {
    // pandas' masked power gives 1 for a missing value to the power 0
    const bool zero = PyLong_CheckExact(p.ptr()) && Py_SIZE(p.ptr()) == 0;
    if (auto r = int_power_by(name, col, p, nullable && !zero)) return r;
    if (!int_operand(col)) return std::nullopt;
    if (auto e = int_operand(p)) {
        // numpy refuses negative integer exponents: its error, from numpy.
        if (!e->col && e->value < 0) return std::nullopt;
        if (e->col) {
            for (size_t i = 0; i < e->col->n; ++i) {
                if (e->col->i64(i) < 0) return std::nullopt;
            }
        }
    }
    return int_elementwise(name, col, p, [](int64_t x, int64_t e, int64_t& o) { return power_int64(x, e, o); });
}

namespace {

// The greatest common divisor of two magnitudes (0 and b: b), by halvings
// and subtractions, no division.
inline uint64_t gcd_of(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return a | b;
    const int shift = __builtin_ctzll(a | b);
    a >>= __builtin_ctzll(a);
    do {
        b >>= __builtin_ctzll(b);
        const uint64_t lo = a < b ? a : b;
        b = (a < b ? b : a) - lo;
        a = lo;
    } while (b != 0);
    return a << shift;
}

}  // namespace

std::optional<py::object> int_gcd(py::handle col1, py::handle col2) {
    return int_elementwise("GCD", col1, col2, [](int64_t x, int64_t y, int64_t& o) {
        const uint64_t g = gcd_of(magnitude(x), magnitude(y));
        o = static_cast<int64_t>(g);
        return g <= uint64_t{INT64_MAX};  // 2 ** 63: of -2 ** 63 and itself or 0
    });
}

std::optional<py::object> int_lcm(py::handle col1, py::handle col2) {
    return int_elementwise("LCM", col1, col2, [](int64_t x, int64_t y, int64_t& o) {
        uint64_t a = magnitude(x), b = magnitude(y);
        if (a == 0 || b == 0) {
            o = 0;
            return true;
        }
        const uint64_t g = gcd_of(a, b);
        uint64_t r = 0;
        if (__builtin_mul_overflow(a / g, b, &r) || r >= (uint64_t{1} << 63)) return false;
        o = static_cast<int64_t>(r);
        return true;
    });
}

std::optional<py::object> int_shift(char op, const char* name, py::handle col1, py::handle col2) {
    if (op == '>') {
        return int_elementwise(name, col1, col2, [](int64_t x, int64_t y, int64_t& o) {
            o = y >= 64 ? (x < 0 ? -1 : 0) : x >> y;
            return true;
        });
    }
    return int_elementwise(name, col1, col2, [](int64_t x, int64_t y, int64_t& o) {
        if (x == 0) {
            o = 0;
            return true;
        }
        if (y >= 64 || x < (INT64_MIN >> y) || x > (INT64_MAX >> y)) return false;
        o = static_cast<int64_t>(static_cast<uint64_t>(x) << y);
        return true;
    });
}

namespace {

// Whether two indexes are one index: the same object, or flat indexes of one
// type and name over the same numpy buffer (slices of one frame's index).
// Comparing their labels would cost a pass over both, twice.
bool same_index(py::handle ia, py::handle ib) {
    if (ia.is(ib)) return true;
    if (Py_TYPE(ia.ptr()) != Py_TYPE(ib.ptr()) || tc::attr(ia, "nlevels").cast<int>() != 1) return false;
    if (!tc::attr(ia, "name").is(tc::attr(ib, "name"))) return false;
    if (!tc::attr(ia, "dtype").equal(tc::attr(ib, "dtype"))) return false;
    py::object va = tc::attr(ia, "values"), vb = tc::attr(ib, "values");
    if (!is_exact_ndarray(va) || !is_exact_ndarray(vb)) return false;
    const auto xa = py::reinterpret_borrow<py::array>(va), xb = py::reinterpret_borrow<py::array>(vb);
    return xa.ndim() == 1 && xb.ndim() == 1 && xa.data() == xb.data() && xa.shape(0) == xb.shape(0) &&
           xa.strides(0) == xb.strides(0) && xa.dtype().equal(xb.dtype());
}

}  // namespace

std::optional<Labels> shared_labels(py::handle a, py::handle b) {
    py::object ia = tc::attr(a, "index"), ib = tc::attr(b, "index");
    py::object index = ia;  // the union of equal flat indexes of one name is the first
    if (!same_index(ia, ib)) {
        if (!tc::attr(ia, "dtype").equal(tc::attr(ib, "dtype"))) return std::nullopt;
        if (!tc::truthy(tc::attr(ia, "equals")(ib))) return std::nullopt;
        if (tc::attr(ia, "nlevels").cast<int>() != 1 || !tc::attr(ia, "name").is(tc::attr(ib, "name"))) {
            index = tc::attr(ia, "union")(ib);
        }
    }
    py::object na = tc::attr(a, "name"), nb = tc::attr(b, "name");
    const int same = PyObject_RichCompareBool(na.ptr(), nb.ptr(), Py_EQ);
    if (same < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    // two NaN names: pandas' operators and its ufuncs name the result apart
    auto nan = [](py::handle v) { return PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())); };
    if (!same && (nan(na) || nan(nb))) return std::nullopt;
    return Labels{index, same ? na : py::none()};
}

bool isnumber_text(py::handle text) {
    const int kind = tc::chars(text).kind;
    const void* data = tc::chars(text).data;
    const Py_ssize_t len = tc::chars(text).length;
    bool any = false;
    for (Py_ssize_t k = 0; k < len; ++k) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, k);
        if (ch == ',' || ch == '.' || ch == '-' || ch == 'E' || ch == 'e') continue;
        if (ch >= '0' && ch <= '9') {
            any = true;
            continue;
        }
        if (ch < 128 || !Py_UNICODE_ISDIGIT(ch)) return false;
        any = true;
    }
    return any;
}

std::optional<py::object> isnumber_column(py::handle col) {
    auto v = view_of(col, "fibO");
    if (!v) return std::nullopt;
    const size_t n = v->n;
    py::array_t<bool> out(static_cast<ssize_t>(n));
    bool* o = out.mutable_data();
    if (v->kind == 'O') {
        for (size_t i = 0; i < n; ++i) {
            PyObject* x = v->o(i);
            if (PyUnicode_CheckExact(x)) {
                o[i] = isnumber_text(x);
            } else if (PyFloat_CheckExact(x)) {
                double d = PyFloat_AS_DOUBLE(x);
                o[i] = std::isfinite(d) && std::fabs(d) < 1e16;
            } else {
                o[i] = isnumber_text(py::str(x));
            }
        }
    } else {
        tc::without_gil([&] {
            for (size_t i = 0; i < n; ++i) {
                switch (v->kind) {
                    case 'f': {
                        // The text form has an exponent with "+" from 1e16 on, and
                        // words for NaN and the infinities.
                        double d = v->f(i);
                        o[i] = std::isfinite(d) && std::fabs(d) < 1e16;
                        break;
                    }
                    case 'i': o[i] = true; break;
                    default: o[i] = false;
                }
            }
        });
    }
    return py::object(out);
}

std::optional<py::object> parity_column(py::handle col, bool even) {
    auto v = view_of(col, "fi");
    if (!v) return std::nullopt;
    const size_t n = v->n;
    py::array_t<bool> out(static_cast<ssize_t>(n));
    bool* o = out.mutable_data();
    tc::without_gil([&] {
        for (size_t i = 0; i < n; ++i) {
            bool is_even;
            if (v->kind == 'f') {
                // x % 2 == 0 exactly: half of x is whole (and halving lost nothing).
                const double x = v->f(i);
                const double h = x * 0.5;
                is_even = std::isfinite(x) && h == trunc_zero(h) && h + h == x;
            } else {
                is_even = v->i64(i) % 2 == 0;
            }
            o[i] = is_even == even;
        }
    });
    return finish(out, *v, col);
}

}  // namespace tablecraft2::kernels
