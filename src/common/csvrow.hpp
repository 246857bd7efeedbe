// The CSV row view of the package's read-only views (add-ons, connections):
// a fixed header, a row of the fields' text forms and a representation that
// pairs the two item by item; and the CSV text of a data frame.
#pragma once

#include "gil.hpp"

#include <initializer_list>

namespace py = pybind11;

namespace tc {

// The CSV row: str() of each value (text unchanged, True/False, None), joined
// by "," with no quoting and no escaping.
py::str csv_row(std::initializer_list<py::handle> values);

// The representation of a view: self.get_csv_header() and str(self) are split
// at every ","; with equal item counts, one "<header item>: <row item>" line
// per position joined by "\n"; otherwise a warning on self.logger ("Header
// items do not match string items for <view_name>. Will return a simpler
// representation.") and the row itself.
py::object csv_repr(py::handle self, const char* view_name);

// Writes `frame` to the text stream `out` as pandas' `to_csv` writes it with
// `index` false and `encoding` "utf-8" (a header line of column names, one
// line per row, each ended by a line feed), except that a field holding a
// carriage return is quoted as one holding a line feed is: pandas quotes only
// the characters of its line end, and a bare carriage return ends a row for
// most readers. What is written thus reads back row for row.
void frame_to_csv(py::handle frame, py::handle out);

}  // namespace tc
