// Size bounds of formula results: integers up to 1,000,000 decimal digits and
// texts up to 100,000,000 characters. Results are estimated from their
// operands (logarithms for integers) and refused with ValueError before any
// work, so a formula from a saved worksheet can neither fill the memory nor
// run for hours.
#pragma once

#include "tablecraft2.hpp"

namespace tablecraft2::bounds {

constexpr double kMaxDigits = 1'000'000;
constexpr double kMaxChars = 100'000'000;

// ValueError "<what> result would have more than 1000000 digits" when a
// result of `log10` (the decimal logarithm of its size) has more digits.
void check_log10(double log10, const char* what);
// The decimal logarithm of |n| for an integer (-inf for 0).
double log10_abs(py::handle n);
// log10(n!) for an integer n >= 0 (+inf when n is too large for a double).
double log10_factorial(py::handle n);

// a * b, a ** b and a << b with the bounds above, whatever the operands:
// host values, numpy values and arrays, pandas columns.
py::object guarded_mul(py::handle a, py::handle b);
py::object guarded_pow(py::handle a, py::handle b);
py::object guarded_lshift(py::handle a, py::handle b);
// a + b with the text bound above: texts, sequences and columns of them
// whose joined length would pass it are refused.
py::object guarded_add(py::handle a, py::handle b);

// a % b with the text bound above: "%" formatting of a text or bytes (or of
// columns of them) whose result would pass it is refused before it is built;
// numbers keep their remainder.
py::object guarded_mod(py::handle a, py::handle b);
// The most characters (bytes for a bytes format) `format % args` can give,
// worked out from the format and the arguments without formatting.
double format_length(py::handle format, py::handle args);
// The object array behind an operand (numpy object arrays, pandas object and
// text columns); nullptr for anything else.
py::object object_values(py::handle x);

// ValueError "The result of <op> would be longer than 100000000 characters"
// when a text of `length` characters would pass the bound.
void check_text_length(double length, const char* op);

// Vectorised integer arithmetic stays within int64 or fails: whether `x` is
// integer data (an integer column or array, a host or numpy integer), and
// OverflowError "<name> result does not fit in a 64-bit integer" when any
// element of `magnitude` (the results' sizes worked out in floats) reaches 2**63.
bool is_integer_data(py::handle x);

// A pandas or numpy column of objects that are all numbers (None and NaN
// allowed) as float64 (a Series keeps its index and name), so the array
// module's math sees numbers; anything else as it is.
py::object numeric_operand(py::handle x);
void check_int64(const char* name, py::handle magnitude);

}  // namespace tablecraft2::bounds
