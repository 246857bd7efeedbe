// The native workbook writer of the Excel export.
#pragma once

#include "sheetdesk.hpp"

namespace sheetdesk {

// Writes the exported frame as an .xlsx workbook at `path` (plain, or
// prepared with its three sheets), with the cells, values and styles that
// openpyxl's write-only mode gives for it. Returns false, having written
// nothing, when the frame holds values only openpyxl knows how to write.
bool xlsx_write_native(py::handle frame, bool prep, py::handle path);

// The type name "__Data_Types" gives a column of this data type: "Integer",
// "Float", "Bool" or "String", by the first of "int", "float" and "bool" in
// its text form.
py::object xlsx_type_name(py::handle dtype);

}  // namespace sheetdesk
