// The kinds of values a column of objects holds, as far as the formula roads
// read them differently: the per-row road computes each value with its own
// type's operations, the vectorised one reads a column as one kind.
#pragma once

#include "gil.hpp"

#include <pybind11/numpy.h>

namespace py = pybind11;

namespace tc {

struct ObjectKinds {
    bool integers = false;  // host and numpy's integers (no flag)
    // other numbers that are no missing value: floats, Decimals (a signalling NaN
    // too, which no missing test of pandas takes), fractions, flags
    bool numbers = false;
    bool complex = false;   // among the numbers: complex numbers (host and numpy's)
    bool missing = false;   // None, pandas' NA, NaN and any other value pandas takes as missing
    bool others = false;    // texts, bytes and anything else
    bool dates = false;     // among the others: dates, times, durations and periods (host, numpy's, pandas')
    // numbers (integers too) beside values that are no number
    bool mixed() const { return others && (integers || numbers); }
};

// Whether `v` is a Decimal's signalling NaN, on which pandas' own missing
// test signals (decimal.InvalidOperation): no array of pandas' takes it.
bool signalling_nan(PyObject* v);

// Whether pandas takes `v` as missing, by `checknull` (pandas' own test); a
// signalling NaN is a NaN as a quiet one is.
bool pandas_null(py::handle checknull, PyObject* v);

// The kinds as the tuple (integers, numbers, missing, others) of flags, and
// back, to hand them to other processes.
py::tuple kinds_as_tuple(const ObjectKinds& k);
ObjectKinds kinds_from_tuple(py::handle flags);

// The kinds of the objects of `values` (a 1-D object array). A text is told
// by its type alone, so that a column of a million texts is read in a few ms;
// the scan ends once the kinds found are mixed (`dates` is then as far as read).
ObjectKinds object_kinds(const py::array& values);

// The first place of `values` (a 1-D object array) whose object is no text
// of the host text type itself, or its length; a large array is read in
// parts on helper threads (a million texts in a few ms).
py::ssize_t first_not_text(const py::array& values);

// The same for a column (a pandas Series or Index) of numpy's object dtype:
// false, `out` untouched, for any other value.
bool object_column_kinds(py::handle column, ObjectKinds& out);

// Whether every host integer (no flag) among the `n` objects at `values` is
// exact as a float (magnitude up to 2 ** 53): a column of results holding them
// beside floats may be held in floats without losing a digit.
bool integers_exact_in_floats(PyObject* const* values, size_t n);

}  // namespace tc
