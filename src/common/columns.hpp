// Columns of pandas frames turned into Python objects.
//
// pandas itself crashes the interpreter (a segmentation fault) when it turns
// into objects a zone-aware date-time column of a unit other than
// nanoseconds, in a zone it converts by a table of changes (pytz, dateutil),
// that holds early dates; a pyarrow timestamp column with a zone goes that
// way whenever pandas converts it (into objects, into its own zone-aware
// type, into CSV text). Every module turns a column into objects here: such
// a column is recognised by its type, before any value is touched, and its
// values are made from their instants in UTC by the zone's own conversion.
#pragma once

#include "gil.hpp"

#include <vector>

namespace py = pybind11;

namespace tc {

// A pyarrow timestamp column with a zone (`column`, a Series) as pandas'
// own zone-aware column of the same instants, unit and zone, built from
// pyarrow's instants; null for any other column.
py::object zoned_from_arrow(py::handle column);

// The values of `column` (a Series) as an array of objects, as
// `column.to_numpy(dtype=object)` gives them.
py::object column_objects(py::handle column);

// `column.to_numpy()`, with a column pandas cannot turn into objects made of
// objects as column_objects makes them.
py::object column_values(py::handle column);

// The values of `frame` as a two-dimensional array of objects, as
// `frame.to_numpy(dtype=object)` gives them.
py::object frame_objects(py::handle frame);

// `frame` itself, or a shallow copy whose columns pandas cannot turn into
// objects are columns of objects made by column_objects (for code that
// turns the whole frame into objects, such as openpyxl's row reader).
py::object frame_with_safe_objects(py::handle frame);

// The places in their frame of the columns of `block` (one of the blocks of
// a frame's manager), read where pandas keeps them; false when they cannot
// be read so (then the caller takes its other road).
bool block_places(py::handle block, std::vector<Py_ssize_t>& out);

}  // namespace tc
