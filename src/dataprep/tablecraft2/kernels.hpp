// Whole-column loops over numpy buffers for the vectorised forms where one pass
// in C++ beats the natural numpy / pandas expression. Each kernel answers
// nothing (std::nullopt) for input it does not handle (extension dtypes, other
// engines, GPU columns); the caller then takes the general road, which gives
// the same values.
#pragma once

#include "tablecraft2.hpp"

#include <optional>

namespace tablecraft2::kernels {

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
std::optional<py::object> parity_column(py::handle col, bool even);

// SQUARE, POWER (non-negative exponents) and LCM of int64 columns and host
// integers, exactly in int64: OverflowError "<NAME> result does not fit in a
// 64-bit integer" when a result leaves it. A Series keeps its index.
std::optional<py::object> int_square(py::handle col);
std::optional<py::object> int_power(py::handle col, py::handle p);
std::optional<py::object> int_lcm(py::handle col1, py::handle col2);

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
