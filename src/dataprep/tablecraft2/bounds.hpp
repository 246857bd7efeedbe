// Size bounds of formula results: integers up to 1,000,000 decimal digits and
// texts up to 100,000,000 characters. Results are estimated from their
// operands (logarithms for integers) and refused with ValueError before any
// work, so a formula from a saved worksheet can neither fill the memory nor
// run for hours.
#pragma once

#include "tablecraft2.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace tablecraft2::bounds {

constexpr double kMaxDigits = 1'000'000;
constexpr double kMaxChars = 100'000'000;

// "Nothing of this kind": below every size.
constexpr double kNone = -std::numeric_limits<double>::infinity();
constexpr double kAll = std::numeric_limits<double>::infinity();

// The longest text form of a float (str() and numpy's): "-2.2250738585072014e-308".
constexpr double kFloatForm = 24;
// The longest text form of a date, a time, a period, a complex number and the
// other fixed-width values.
constexpr double kFixedForm = 64;
// The decimal logarithm of the largest float.
constexpr double kFloatMag = 308.2547155599167;

// The longest text form of an integer of decimal logarithm `mag`.
inline double digits_form(double mag) { return std::isfinite(mag) ? std::floor(std::max(mag, 0.0)) + 2 : mag; }

// What the values of an operand, a column or a part of a formula may give, as
// far as the size bounds care (each an upper bound; kNone: no such value):
//   len    the longest text, bytes or sequence (characters, bytes or items);
//   form   the longest text form (str()) of a value, texts included;
//   cased  the longest a text form may become under case mapping;
//   mag    the decimal logarithm of the largest |number| (integers, floats, flags);
//   top    the largest integer (a repetition count, an exponent, a width);
//   low    the smallest integer where it is known (read from values), kNone
//          where it is not (anything below `top`);
//   ints   whether integers (flags included) may be among the numbers.
// Missing values (None, NaN, NA, NaT) give nothing.
struct Extent {
    double len = kNone;
    double form = kNone;
    double cased = kNone;
    double mag = kNone;
    double top = kNone;
    double low = kNone;
    bool ints = false;
    // Whether value() works out text forms of values other than texts and
    // numbers and case-mapped lengths (form and cased are left as they are
    // otherwise, for callers that read only len, mag and top).
    bool forms = true;

    void widen(const Extent& o);
    // Widens by one value (not a column): missing values are skipped.
    void value(PyObject* v);
    // Anything at all: what nothing is known of.
    static Extent unknown();

private:
    // Widens by the elements of a numpy array held as one value.
    void elements(py::handle array);
};

// The extent of any operand: a host or numpy value, a numpy array, or a
// pandas column of any storage (numpy, nullable, Arrow, "string",
// categorical, sparse), missing values skipped. Every integer and text
// storage is read the same way: integers by their largest and smallest value,
// texts and other objects one by one.
// `forms` false: len, mag, top and ints only (see Extent::forms).
Extent extent_of(py::handle x, bool forms = true);
// The extent a pandas dtype (or numpy's) allows whatever the column holds:
// exact for flags, wide bounds for fixed-width numbers, dates and times;
// unknown for objects, texts and categories.
Extent dtype_extent(py::handle dtype);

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
// ** in a filter: guarded_pow, but where it gives a real column's complex
// roots, the query's own powers (numpy's NaN at those rows): a filter keeps
// the rows the query keeps, and orders no complex number.
py::object filter_pow(py::handle a, py::handle b);
// `powers`, the array module's a ** b of numbers not both integers; where
// they are complex (a complex operand), each row's host power (every row in
// one complex column); real powers as they are (numpy's, its NaN and inf
// included, as each row's float_power gives them).
py::object host_powers(py::handle a, py::handle b, py::object powers);
// x ** y of two host numbers (flags, integers, floats; numpy's floats among
// them) where it is a float: a float among them, or an integer to a negative
// power. numpy's power of their floats, as a column of them gives it on
// every road (a negative base to a fraction NaN, beyond the doubles inf,
// zero to a negative power inf); nothing for anything else (integers to a
// power of no sign, exact; complex numbers, Decimals: the host's).
std::optional<py::object> float_power(PyObject* x, PyObject* y);
// x ** y of one row: float_power, else the host's.
py::object row_power(PyObject* x, PyObject* y);
// An operand of a power no integer power takes (a float beside it): an Arrow
// column of numbers as pandas' nullable numbers of its own type (Arrow's
// power gives a missing value to the power 0 where each row gives 1, and
// pandas' nullable numbers take no Arrow exponent); anything else as it is.
py::object power_operand(py::handle x);
// `column` (a pandas column) in the storage `dtype` where that storage holds
// each of its values as it is; else `column` itself.
py::object in_storage(py::object column, py::handle dtype);
py::object guarded_lshift(py::handle a, py::handle b);
// a >> b: integers of every storage as host integers give it (see int_arith).
py::object guarded_rshift(py::handle a, py::handle b);
// a + b with the text bound above: texts, sequences and columns of them
// whose joined length would pass it are refused.
py::object guarded_add(py::handle a, py::handle b);

// a % b with the text bound above: "%" formatting of a text or bytes (or of
// columns of them) whose result would pass it is refused before it is built;
// numbers keep their remainder.
py::object guarded_mod(py::handle a, py::handle b);
// Whether x holds a function's values in a bare array (numpy's of one
// dimension, pandas' own) rather than a column or one value: 1, or -1 for a
// numpy array of more dimensions.
int bare_values(py::handle x);
// Bare values as a column of the rows, on `like`'s labels where it is a
// column, in their own storage.
py::object bare_column(py::handle x, py::handle like);
// A list or tuple holding columns (a function's bare values among them) as
// each row holds it: an object column of the rows' lists or tuples of their
// items' cells, on `like`'s labels where it is a column; none for any other
// value.
py::object rows_of_items(py::handle seq, py::handle like);
// The most characters (bytes for a bytes format) `format % args` can give,
// worked out from the format and the arguments without formatting.
double format_length(py::handle format, py::handle args);
// What formatting one value can give, in characters (bytes in a bytes format).
struct ValueSize {
    double str = 0;     // %s: str() of it (a bytes format: its bytes)
    double repr = 0;    // %r: repr()
    double ascii = 0;   // %a: ascii()
    double number = 0;  // %d and the other integer conversions: its digits
    double star = 0;    // as a "*" width or precision: |value| of an integer

    void widen(const ValueSize& o) {
        str = std::max(str, o.str);
        repr = std::max(repr, o.repr);
        ascii = std::max(ascii, o.ascii);
        number = std::max(number, o.number);
        star = std::max(star, o.star);
    }
};
// The same for arguments known only by their sizes: `items` by position,
// `rest` at every later position and for every value looked up by key.
double format_length_of(py::handle format, const std::vector<ValueSize>& items, const ValueSize& rest);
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
// Integer arithmetic of columns exactly in int64 or refused: a <op> b (op
// '+', '-', '*', '/' floor division; 'n' negative and 'a' absolute of `a`
// alone) when the operands are integer data and one of them a column. Every
// integer storage takes it: narrower and unsigned integers, nullable and
// Arrow ones are read as int64 (an operand value that leaves int64 is
// refused too), and the result is int64 (nullable where a missing value may
// be among the operands). OverflowError "<name> result does not fit in a
// 64-bit integer" where a row's result leaves int64. Nothing for other
// operands (floats, texts, host integers alone: those are exact already).
// `ufunc`: the result of operands the kernel does not take is numpy's
// function of that name (a formula function's form), not the operator's.
// '%' (remainder), 'g' (greatest common divisor), 'l' (least common
// multiple), the shifts '<' (<<) and '>' (>>: a negative count refused with
// the host's ValueError "negative shift count") and the bit operators '&',
// '|', '^' and '~' (of `a` alone) take the same road.
// Floor division and remainder by zero mean on every integer storage what
// they mean on an int64 column: inf / -inf (NaN for 0 // 0) and NaN for the
// remainder, the result then in floats; a missing operand gives a missing
// value.
std::optional<py::object> int_arith(char op, const char* name, py::handle a, py::handle b = py::handle(),
                                    const char* ufunc = nullptr);
// a <op> b <op> c ... of integer data (host integers, integer columns of any
// storage, values beyond int64 among them), row by row in host integers left
// to right, as each row works it out (a missing value gives a missing row; to
// a power, pandas' NA gives what it gives each row): an int64 column
// (nullable where a row is missing) on the labels of the first column among
// them when every row's result fits, else OverflowError naming `name`. One
// operand: `op` of it alone (the unary minus 'n', '~').
py::object exact_rows(char op, const char* name, const std::vector<py::handle>& operands);
// a // b ('/') or a % b ('%') of int64 data (int64 or nullable Int64
// columns, host integers) with that meaning of a zero divisor.
py::object int_divide(char op, py::handle a, py::handle b);
// a / b of integer data, one of them a column: each row's quotient as the host
// divides integers (rounded once: an integer beyond 2 ** 53 is never rounded
// on its own first), a zero divisor as an int64 column's (inf / -inf, NaN
// for 0 / 0), a missing operand missing; in floats, labelled as pandas' /
// labels them, or as `quotients` are (the caller's float division of a and
// b, whose rows beyond 2 ** 53 are divided again). Nothing for other operands.
std::optional<py::object> int_true_divide(py::handle a, py::handle b, py::object quotients = py::object());

// Two columns on other labels, each put on the labels of both as pandas
// aligns them (a label one lacks: a missing value, its values' kind kept).
void align_labels(py::object& a, py::object& b);
// Integer data as int64: host integers as they are, numpy's integer values
// as host integers, int64 columns as they are, every other integer column
// (narrower, unsigned, nullable, Arrow, category, object) as a column of
// int64, nullable where a value is missing; OverflowError naming `name` for
// a value that leaves int64.
py::object int64_operand(py::handle x, const char* name);
// a ** b of integer data, one of them a column, on the same terms (narrower
// storages widened to int64 first); a negative host exponent gives floats.
// `ufunc`: the result of operands the kernel does not take is numpy's function
// of that name ("square" of `a` alone, "power"), as for int_arith.
std::optional<py::object> int_power(const char* name, py::handle a, py::handle b, const char* ufunc = nullptr);
// Whether a host integer leaves int64.
bool leaves_int64(py::handle n);
// ROUND (ties to even) or TRUNC (toward zero, `toward_zero`) of integer data
// to a whole number of `digits` (a host integer): integers exactly, a column
// in int64 or refused; nothing for other operands and for TRUNC to decimal
// places (a float).
std::optional<py::object> int_round(const char* name, py::handle a, py::handle digits, bool toward_zero);

// The host's round(x, digits) of an integer x (digits an integer), without
// working out 10 ** -digits for more tens than x has digits (its 0).
py::object round_int(py::handle x, py::handle digits);
// a - b, a // b and -a on the same terms as the guards above: integers exact
// or refused (see int_arith).
py::object guarded_sub(py::handle a, py::handle b);
py::object guarded_floordiv(py::handle a, py::handle b);
// a / b (integers as int_true_divide gives them) and a @ b as the operands
// give them (no bound to keep).
py::object guarded_div(py::handle a, py::handle b);
py::object guarded_matmul(py::handle a, py::handle b);
py::object guarded_neg(py::handle a);
// A column of flags (numpy's or nullable) as the integers 1 and 0, nullable
// where a flag is, and a single flag (the host's or numpy's) as the host
// integer, as the host's arithmetic takes True and False; any other operand
// as it is. The arithmetic operators (+ - * // % ** and the unary
// minus), NEGATIVE and SIGN take flags so.
py::object flags_as_integers(py::handle x);
// A column of floats as the host's floats each row reads from it: Arrow's
// floats as pandas' nullable float64 (a NaN among them a number, a missing
// cell missing), numpy's and pandas' narrower floats (float16, float32,
// Float32) as float64 / Float64; labels, name, attrs and flags kept. None for
// anything else.
py::object host_floats(py::handle x);
// A column of pandas' nullable floats holding a NaN as each row's test of a
// missing value reads it: the NaN missing too (pandas takes a nullable
// column's NaN for a number, each row a float NaN for a missing value); any
// other value as it is.
py::object nan_as_missing(py::handle x);
// A column of flags with a missing cell (pandas' nullable flags, Arrow's, a
// category of flags) as the nullable integers its flags are, which the
// integer kernels read exactly and whose missing cells stay missing (the
// float road cannot take such a cell, and a fill of 2 has no flag to be);
// anything else as it is. SUM, PRODUCT, NANSUM, NANPROD, INT and
// REPLACE_EMPTY_NUM take such columns so, as each row takes True as 1.
py::object gap_of_flags_as_integers(py::handle x);
// A float given where a function (`fn`, as a formula writes it: "DATE")
// takes an integer for `param`: a whole number is that integer, which this
// returns; a fraction or an infinity is refused naming the function
// (ValueError), and so is a whole number beyond int64 (OverflowError). NaN is
// a missing value, the caller's to read.
long long whole_number(double d, const char* fn, const char* param);
// Refuses a column given where each row's form takes an integer (`param`: the
// per-row form's parameter) that holds a value the per-row form refuses (a
// flag, a Decimal), with that form's TypeError; integers of every storage and
// their missing values pass, and so do floats holding whole numbers (their
// NaN missing integers) while a fraction among them is refused naming the
// function (see whole_number). A value given for every row (a constant) is
// taken as each row takes it. Returns the operand to compute with: `x`, its
// floats as pandas' nullable integers, or, for a column of another kind
// holding no value (none at all, or missing values alone), its rows' missing
// integers.
py::object refuse_unless_integers(py::handle x, const char* param, const char* fn);
// The host integer a numpy integer (an object column's cell) holds, which
// every road reads where an integer is taken; null for any other value.
py::object numpy_integer(PyObject* v);
// What an operand is to a comparison of dates and times (see bounds.cpp):
// 'M', 'Z', 'm', 'o', or 0 for anything that is no date or time.
char dated(py::handle x);
// Whether `x` is a column of dates, times, durations or periods of any
// storage (a category of them included): each row reads its cells as the
// objects they are, never as numbers.
bool holds_dates_or_times(py::handle x);
// Whether `x` is a column of date-times that nanoseconds hold (numpy's,
// zoned or Arrow's timestamps of any unit, every value within 1677 to 2262),
// which the vectorised date forms read as each row reads its cells; any
// other column reaches them converted.
bool dates_read_alike(py::handle x);

// a <op> b (`op`: one of the binary guards above) of a column beside a
// missing constant (is_missing_constant, on either side), or of a column
// holding no value beside a text or a column of texts or objects, as each row
// works it out: `op` of each row's values, each row's result or the refusal of
// the first row that refuses; nothing for other operands.
std::optional<py::object> beside_missing_constant(py::object (*op)(py::handle, py::handle), py::handle a, py::handle b);
// a <op> b (`op`: one of the binary guards above) of pandas' nullable or
// Arrow numbers or flags beside numpy's floats holding a NaN, as each row
// works it out: a NaN is a number (NaN + 1 is NaN, 1 ** NaN is 1.0), never a
// missing value (pandas takes it as one); the nullable side's missing values
// stay missing. Nothing for other operands.
std::optional<py::object> beside_float_nan(py::object (*op)(py::handle, py::handle), py::handle a, py::handle b);
// op(a) (`op`: one of the unary guards) of a column of pandas' or Arrow's
// storages holding missing values alone, as each row works it out; nothing
// for other operands (categories included).
std::optional<py::object> without_values(py::object (*op)(py::handle), py::handle a);
// a <op> b (`op`: one of the binary guards above); where it refuses a column
// of pandas' or Arrow's storages holding missing values alone (categories
// apart), each row's value of the pair or the first row's refusal.
py::object refused_without_values(py::object (*op)(py::handle, py::handle), py::handle a, py::handle b);
// +a as the operand gives it.
py::object guarded_pos(py::handle a);

// a <op> b of a comparison (op Py_LT ... Py_GE) as each row's host values
// compare: integers exactly whatever their storages (an Arrow integer column
// beside integers its type cannot hold is read as pandas' nullable integers
// of its type, never cast; flags beside a host integer as 1 and 0), anything
// else as the operands compare. `as` the road it stands for: each row's
// operator (what pandas compares otherwise than each row, compared cell by
// cell), each row's comparison function (the same, a row whose values do not
// compare beside pandas' missing value giving a missing value, as each row's
// function gives it), or a filter (pandas' query meaning).
enum class Compared { operator_rows, function_rows, query };
py::object guarded_compare(int op, py::handle a, py::handle b, Compared as = Compared::operator_rows);
// a & b, a | b, a ^ b (op '&', '|', '^') and ~a (op '~', b none) on the same
// terms as the arithmetic guards: integers of every storage as host integers
// give them (never numpy's unsigned bits, never an object column's truth
// values), exact or refused. `as` the road it stands for: each row's operator
// gives a missing value where an operand is missing, flags too (each row
// cannot tell a missing flag from a missing integer, and an integer's bits
// beside a missing one are missing: never pandas' logic of flags, for which
// NA | True is True); a filter keeps the query's meaning of flags.
py::object guarded_bits(char op, py::handle a, py::handle b = py::handle(), Compared as = Compared::operator_rows);
// ~a on the terms of guarded_bits, as the road `as` stands for means it: each
// row's operator takes a flag as the host's integer 1 or 0 (~True is -2),
// whatever storage holds the flags; a filter takes ~ of flags as pandas' query
// does (their logical NOT).
py::object guarded_invert(py::handle a, Compared as);
// A chain of comparisons, `items` the operands with an operator text ("<",
// "<=", "==", "!=", ">", ">=") between each two (a list or tuple holding
// columns each row's own): a < b < c as the host
// means it in each row (a < b and b < c, b taken once): a row where a link
// does not hold gives False, the others the last link's value; a missing
// value deciding a row is refused with the host's TypeError.
py::object guarded_chain(PyObject* const* items, size_t n);
// The same chain as a filter keeps rows: each link compared as above, the
// links joined as truth columns join (a missing truth stays missing unless a
// link's False decides the row), == and != beside a text as its membership
// (a missing value equals no text and differs from every one), and beside a
// list or tuple of constants as membership of it.
py::object filter_chain(PyObject* const* items, size_t n);

}  // namespace tablecraft2::bounds

namespace tablecraft2::sizes {

// The size analysis of a formula's or a filter's syntax tree (an ast node):
// the bounds of its result (a dict of the Extent's fields) from the columns of
// `frame` (read as `engine`, "PANDAS" when None). ValueError, as the guards
// give it, when a node could pass the size bounds. `names` (filters) maps the
// tree's names to column names, other bare names being columns themselves;
// None for formulas. `data`: read the columns' values even when their dtypes
// already bound the result.
py::object size_bound(py::handle tree, py::handle frame, py::handle engine, py::handle names, py::handle data);
// The extents of the named columns of a pandas (or cuDF) frame, six numbers
// each (len, form, cased, mag, top, ints as 0 or 1), one after another.
py::object column_extents(py::handle frame, py::handle names);
// `values` (a pandas Series or Index) held whole for the operator `what` (a
// filter's membership among a whole column's values), counted as the size
// analysis counts a sequence of values, each text by its characters and any
// other value as one: ValueError, as the size analysis gives it, past the bound.
py::object held_values(py::handle values, py::handle what);

}  // namespace tablecraft2::sizes
