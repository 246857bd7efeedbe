// A category column read by its values: how formulas (and the operators of
// filters) read a category, whatever its categories hold.
#pragma once

#include "gil.hpp"

namespace py = pybind11;

namespace tc {

// A category column (a pandas Series of CategoricalDtype) as a column of its
// values, in its categories' storage, on its labels and under its name. A
// missing cell is a missing value of a nullable storage whatever the
// categories hold: integers and flags become their nullable arrays, and where
// a cell is missing any other kind of number or text (or no category at all)
// becomes objects with pandas' NA there, so that each row's function is
// handed the missing value itself, never a float NaN. Dates and times keep
// their own missing value.
py::object category_values(py::handle col);

// `x` by its values where it is a category column (category_values), else `x` itself.
py::object by_values(py::handle x);

}  // namespace tc
