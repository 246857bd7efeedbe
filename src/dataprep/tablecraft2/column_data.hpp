// The numpy data behind a column, and a result computed on that data made
// into what numpy's function of the column gives.
//
// numpy's function of a pandas Series costs tens of microseconds of pandas'
// own dispatch before and after the loop (operator lookup, alignment, the
// Series constructor's checks), more than the loop itself on columns of a few
// hundred thousand rows. For the columns whose results pandas builds in one
// way (plain Series of numbers or booleans, numpy-backed or pandas' nullable
// kinds, carrying no attrs) the vectorised forms call numpy's own function on
// the data and label the result as pandas would; every other column takes
// pandas' road.
#pragma once

#include "tablecraft2.hpp"

#include <pybind11/numpy.h>

#include <initializer_list>
#include <optional>
#include <vector>

namespace tablecraft2::coldata {

struct Data {
    py::object values;  // a one-dimensional numpy array
    py::object mask;    // the missing-value mask of a nullable pandas column; none otherwise
    py::object index;   // the Series' labels; none for a bare numpy array
    py::object name;
    bool series() const { return static_cast<bool>(index); }
    char kind() const;
    size_t itemsize() const;
};

// `col` as Data: an exact numpy array of one dimension, or an exact pandas
// Series over one (or over pandas' IntegerArray, FloatingArray or
// BooleanArray) with no attrs and duplicate labels allowed. `kinds`: the numpy
// kinds of values accepted ("biufc", "O", ...). Nothing for anything else.
std::optional<Data> data_of(py::handle col, const char* kinds);
// A numpy array of values in this machine's byte order: itself, or a copy of
// values stored the other way round (a big-endian file's numbers).
py::object native_order(py::object values);

// The operands of one form or operator (pandas columns among them) read in
// one storage: Arrow's numbers and flags beside numpy's or pandas' nullable
// numbers and flags are read as pandas' nullable ones of their own type
// (values and missing cells as they are; labels, name, attrs and flags kept),
// so that pandas' arithmetic of the two gives its own values of the same
// numbers (it has none of a nullable column beside an Arrow one, and Arrow's
// casts refuse a value the other's type holds). Operands of one storage, and
// anything that is no column of numbers or flags, stay as they are. For an
// arithmetic operator (`arithmetic`), Arrow's timestamps and durations beside
// numpy's or pandas' own instants and durations are read as numpy's of their
// own unit (zoned: pandas' zoned storage), exactly, so that the two add and
// subtract as pandas' own columns of the same instants, a missing one missing
// (a comparison keeps each cell's own missing marker: Arrow's compares as
// missing, numpy's NaT as unequal, as each row compares them). `held` keeps
// the columns read so for the call.
void read_in_one_storage(PyObject** operands, size_t n, std::vector<py::object>& held, bool arithmetic);

// `result`, numpy's function of the data of columns with missing-value mask
// `mask` (none: no nullable column among them), labelled by `index` and `name`
// (none: a bare array), as pandas gives it: a nullable array of the result's
// kind over a copy of the mask (pandas' masked-array rules; `mask_owned`: the
// mask is this call's own, taken as it is), then a Series.
py::object as_column(py::object result, const py::object& mask, const py::object& index, const py::object& name,
                     bool mask_owned = false);
inline py::object as_column(py::object result, const Data& d) {
    return as_column(std::move(result), d.mask, d.index, d.name);
}

// numpy.<ufunc>(col) for a Series of numpy `kinds`: nothing for anything
// else (bare arrays, where numpy's own call is all there is; columns pandas
// takes another road for, see data_of), so the caller makes the call itself.
std::optional<py::object> ufunc1(const char* ufunc, py::handle col, const char* kinds = "biufc");
// numpy.<ufunc>(a, b, dtype=dtype) (dtype may be null: no keyword; without it
// `ufunc` must be one pandas does not turn into an operator, such as the
// logical ones): one Series beside an array of its length, a number or a
// Series on equal labels. Nothing for anything else (columns that need
// aligning, two bare arrays, other operands).
std::optional<py::object> ufunc2(const char* ufunc, py::handle a, py::handle b, const char* dtype);

// a <op> b of int64 data exactly: op '+', '-', '*', '/' (floor division,
// pandas' own result once no quotient leaves int64) or, of `a` alone, 'n'
// (negative) and 'a' (absolute). Operands: a Series of int64 values
// (numpy-backed or nullable) beside another such Series on equal labels, or
// beside a host integer that int64 holds. OverflowError "<name> result does
// not fit in a 64-bit integer" where a result of a row with no missing value
// leaves int64, found in the pass that works the results out; nothing for
// other operands.
std::optional<py::object> int_exact(char op, const char* name, py::handle a, py::handle b);

// col ** p as pandas' operator gives it for a numpy-backed Series of
// float64 values (or int64 ones with a float exponent) and a number p: the
// array's own power, no numpy warnings, on the Series' labels; nothing for
// other operands (and where pandas would hand the work to numexpr).
std::optional<py::object> series_power(py::handle col, py::handle p);

// A Series as data numpy's float functions give float64 for (float64 and
// int64 values, numpy-backed or nullable); nothing else.
std::optional<Data> float_data(py::handle col);

// A float64 result column made before its values: the Series (and nullable
// array) around `values` is built while the caches still hold what the
// interpreter works with, and the values are written into `values` after it,
// streaming through the caches once.
struct FloatColumn {
    py::array_t<double> values;
    py::object column;
};
FloatColumn float_column(size_t n, const py::object& mask, const py::object& index, const py::object& name,
                         bool mask_owned = false);
inline FloatColumn float_column(const Data& d) {
    return float_column(static_cast<size_t>(py::len(d.values)), d.mask, d.index, d.name);
}
// numpy's floating-point reports silenced while this lives (every kind, or
// only those a host refusal stands for: invalid, divide and over; underflows
// stay reported as the caller's settings say), the caller's settings back
// after, an error in flight kept.
class NumpyQuiet {
public:
    explicit NumpyQuiet(bool refusals_only = false);
    ~NumpyQuiet();
    NumpyQuiet(const NumpyQuiet&) = delete;
    NumpyQuiet& operator=(const NumpyQuiet&) = delete;

private:
    py::object state_;
};

// What a row refuses of a float function. A row outside a float function's
// domain is no refusal: it gets numpy's value (NaN, +-inf) on every road, so
// that no column step fails because of one row. What stays refused is a value
// no result could be:
enum class Refusal {
    kNone,
    // an infinity made a whole number: OverflowError "cannot convert float
    // infinity to integer" (a NaN, a missing value, stays one; the result is
    // not looked at)
    kWhole,
};
// Raises, with the host's exception and message and the function's `name`,
// for the first row i (missing[i] false; `missing` may be null) whose result
// out[i] of the input x[i] (x: n values of numpy kind 'f' (float64) or 'i'
// (int64) at byte stride `stride`) the host's math refuses under `rule`.
void refuse_as_host(const char* name, Refusal rule, const char* x, char kind, ssize_t stride, const double* out,
                    size_t n, const bool* missing);
// The same for an operand `x` of any storage (a column, an array, a number)
// and the result `result` numpy gave for it; an operand or result without
// float64 values is not judged. A missing value of a column that holds them
// (pandas' nullable kinds, Arrow's, objects, categories) is no row.
void refuse_as_host(const char* name, Refusal rule, py::handle x, py::handle result);
// The same for float data and the float64 result `out` numpy gave for it.
void refuse_as_host(const char* name, Refusal rule, const Data& d, const py::array_t<double>& out);
// Several checks of one function's rows (an operand and what numpy gave for
// it, as refuse_as_host takes them; a number stands for every row): raises
// for the first row any refuses, a row's checks in their order, as each
// row's function makes them one after another.
struct Check {
    Refusal rule;
    py::handle x;
    py::handle result;
};
void refuse_first(const char* name, std::initializer_list<Check> checks);

// numpy's functions of floats that IEEE arithmetic gives exactly.
enum class Exact { kSqrt, kSquare, kCeil, kFloor, kTrunc, kRint };
// numpy's function `f` of a float64 Series (numpy's storage, no missing-value
// mask), computed here in the pass that refuses under `rule` (kNone or
// kWhole), as `name`: numpy's values, one pass; the Series numpy gives, or
// (`labelled` false) the array of the values. Nothing for other columns.
std::optional<py::object> exact_float1(Exact f, const char* name, Refusal rule, py::handle col, bool labelled = true);

// numpy.<ufunc>(d.values) of float data into `out` (a float function of
// numpy's: an int64 column's values are taken as float64, as numpy takes
// them), refused under `rule` as the host's math refuses it, as `name`.
// numpy's own loop on this machine gives the values (its vector code where
// it has one): the per-row forms take numpy's function of their one value
// (numpy_of), so both roads give the same bits.
void float_ufunc_into(const char* ufunc, const Data& d, py::array_t<double>& out, const char* name = nullptr,
                      Refusal rule = Refusal::kNone);
// numpy.<ufunc>(col) for such a float function, as numpy gives it for the
// Series, computed in float64 for every numpy storage of numbers and flags
// (as each row's host number is) and refused as float_ufunc_into refuses;
// nothing for other columns.
std::optional<py::object> float_ufunc1(const char* ufunc, py::handle col, const char* name = nullptr,
                                       Refusal rule = Refusal::kNone);

// `result`, a vectorised form's value of `col`, with 0 where an element of
// `col` is NaN (a float number, array or numpy-backed column): the per-row
// comparisons with zero give 0 for a NaN, which is neither below, above nor
// equal to zero. A nullable column's missing values stay missing.
py::object nan_as_zero(py::object result, py::handle col);

// HEAVISIDE of a column of int64 or float64 values (numpy-backed or
// nullable) beside another or a number, in floats, with nan_as_zero's 0 for
// a NaN: in one pass; nothing for other operands (as ufunc2 takes them).
std::optional<py::object> heaviside(py::handle a, py::handle b);

// out[i] = f(x) of each value x of float data (as float64; int64 values as
// numpy casts them), in one pass.
template <class F>
void mapped_into(const Data& d, py::array_t<double>& out, F f) {
    const auto x = py::reinterpret_borrow<py::array>(d.values);
    const size_t n = static_cast<size_t>(x.shape(0));
    const ssize_t stride = x.strides(0);
    const char* in = static_cast<const char*>(x.data());
    const bool whole = d.kind() == 'i';
    double* o = out.mutable_data();
    tc::without_gil([&] {
        for (size_t i = 0; i < n; ++i) {
            const char* at = in + static_cast<ssize_t>(i) * stride;
            o[i] = f(whole ? static_cast<double>(*reinterpret_cast<const int64_t*>(at))
                           : *reinterpret_cast<const double*>(at));
        }
    });
}

// a[i] = f(a[i]).
template <class F>
void in_place(py::array_t<double>& a, F f) {
    double* p = a.mutable_data();
    const size_t n = static_cast<size_t>(a.size());
    tc::without_gil([&] {
        for (size_t i = 0; i < n; ++i) p[i] = f(p[i]);
    });
}

}  // namespace tablecraft2::coldata
