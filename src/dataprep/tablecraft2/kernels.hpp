// Whole-column loops over numpy buffers for the vectorised forms where one pass
// in C++ beats the natural numpy / pandas expression. Each kernel answers
// nothing (std::nullopt) for input it does not handle (extension dtypes, other
// engines, GPU columns); the caller then takes the general road, which gives
// the same values.
#pragma once

#include "tablecraft2.hpp"

#include <cstdint>
#include <optional>

// A loop built for AVX2 beside its baseline version; has_avx2() chooses
// between them at run time (AVX-512 loops likewise, by has_avx512f() and
// has_avx512dq(): AVX-512 DQ and VL).
#define TC_AVX2 __attribute__((target("avx2")))

namespace tablecraft2::kernels {

bool has_avx2();
bool has_avx512f();
bool has_avx512dq();

// The widest vector loops the choices above take, at most what the processor
// has: 2 (AVX-512), 1 (AVX2), 0 (the baseline loops alone); the previous
// setting back. Every pass gives the same values; tests walk each of them on
// one machine.
int set_widest_pass(int widest);

// round(x, d) of the host for a float x: the decimal of d places (d < 0: tens)
// nearest the exact value x holds, ties to even, as the nearest double, into
// `out`; false where the host must round it itself (more places than the
// exact powers of ten reach, a rounded value beyond the doubles). One rule
// for every road: each row's ROUND and the column kernel call it.
bool round_places(double x, long d, double& out);
// The places a host integer `digits` asks round_places for (one that no long
// holds as the widest that does).
long places_of(PyObject* digits);

// A host integer's value when int64 holds it; nothing otherwise (no error
// left pending).
std::optional<int64_t> int64_of(py::handle x);

enum class Reduce { SUM, PROD, NANSUM, NANPROD };

// Element-wise reduction of equally long float / integer / boolean columns, in
// argument order and in 64-bit floats, as numpy's reduction over axis 0 does,
// into a plain array. A number among `cols` stands for a column of
// `row_count` equal values.
std::optional<py::object> reduce_columns(Reduce op, const std::vector<py::object>& cols, py::handle row_count);

// A Series in, a Series on its index out (as numpy's functions and the
// Series' own operators give it), else a plain array:
std::optional<py::object> round_column(py::handle col, py::handle digits);
std::optional<py::object> trunc_column(py::handle col, py::handle digits);
// Whether a column or array of float64 holds a finite float of magnitude 2 **
// 53 or more (a whole number whose text form may show fewer digits than it
// holds); false for any other storage.
bool floats_beyond_integers(py::handle col);
std::optional<py::object> parity_column(py::handle col, bool even);

// The labels pandas gives the result of an element-wise operation of two
// Series that need no aligning (equal indexes of one dtype): the union of
// their indexes and the name they share (None when their names differ);
// nothing when they need aligning.
struct Labels {
    py::object index;
    py::object name;
};
std::optional<Labels> shared_labels(py::handle a, py::handle b);

// SQUARE, POWER (non-negative exponents) and LCM of int64 columns and host
// integers, exactly in int64: OverflowError "<NAME> result does not fit in a
// 64-bit integer" when a result leaves it. A Series keeps its index.
// 2 ** 63: integer results from here on leave int64.
constexpr double kInt64Limit = 9223372036854775808.0;
// The largest magnitude integer data can hold, known from its dtype (a
// column, array or numpy integer of a fixed width) or its value (a host
// integer); +inf when nothing bounds it. Below 2**63 for a result, the
// overflow check of the results has nothing to find.
double int_limit(py::handle x);
// `name` names the operation in the error; `nullable`: a nullable column is
// taken too (pandas' masked power: missing rows stay missing).
std::optional<py::object> int_power(py::handle col, py::handle p, const char* name = "POWER", bool nullable = false);
// Whether `col` holds integers narrower than 64 bits that the int64 kernels
// (POWER, ROUND, TRUNC) take as they are, widening them as they read them.
bool widened_by_kernels(py::handle col);
// GCD and LCM of int64 columns (numpy-backed) or numbers, exactly or refused.
std::optional<py::object> int_gcd(py::handle col1, py::handle col2);
std::optional<py::object> int_lcm(py::handle col1, py::handle col2);
// a << b (op '<') or a >> b (op '>') of int64 columns or a column beside a
// host integer, shift counts >= 0: exact in int64 (a right shift is the
// floor of a / 2 ** b, never leaving it) or OverflowError naming `name`;
// nothing for other operands.
std::optional<py::object> int_shift(char op, const char* name, py::handle col1, py::handle col2);
// ROUND (ties to even) or TRUNC (toward zero, `toward_zero`) of an int64
// column (nullable too) to digits <= 0: exact in int64 or OverflowError
// naming `name`; nothing for other operands.
std::optional<py::object> int_round(const char* name, py::handle col, long digits, bool toward_zero);

// Always a plain array (as numpy's array conversions give it):
// INT (int2 false): whole floats; INT2: integers, refusing NaN.
std::optional<py::object> int_column(py::handle col, bool int2);
std::optional<py::object> value_column(py::handle col);
std::optional<py::object> isnumber_column(py::handle col);
// NaN replaced by the number r (infinities kept).
std::optional<py::object> fill_nan_column(py::handle col, py::handle r);

// The per-row ISNUMBER rule on a text.
bool isnumber_text(py::handle text);

}  // namespace tablecraft2::kernels
