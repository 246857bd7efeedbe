// The native workbook writer of the Excel export, and the rules for text
// cells that both of the export's writers follow.
#pragma once

#include "sheetdesk.hpp"

namespace sheetdesk {

// Excel's bounds: characters of a text cell, rows and columns of a sheet.
constexpr Py_ssize_t kXlTextMax = 32767;
constexpr long long kXlMaxRows = 1048576;
constexpr long long kXlMaxColumns = 16384;

// A text as a workbook cell holds it (the same object when nothing changes):
// cut to kXlTextMax characters as openpyxl cuts it (then `*cut` is set), each
// carriage return and each literal "_xHHHH_" in Excel's escaped form. A
// character the workbook's XML cannot carry (a control character other than
// tab, line feed and carriage return, a lone surrogate, U+FFFE, U+FFFF)
// raises ValueError naming `column` and the exported frame's row `row` (-1:
// the header row).
py::object xlsx_cell_text(py::handle text, py::handle column, Py_ssize_t row, bool* cut);

// Writes the exported frame as an .xlsx workbook into the binary file object
// `file` (plain, or prepared with its three sheets), with the cells, values
// and styles that openpyxl's write-only mode gives for it. Returns false,
// having written nothing, when the frame holds values only openpyxl knows
// how to write. `cut` counts the text cells cut to Excel's limit.
bool xlsx_write_native(py::handle frame, bool prep, py::handle file, long long* cut);

// The type name "__Data_Types" gives a column of this data type: "Integer",
// "Float", "Bool" or "String", by the first of "int", "float" and "bool" in
// its text form.
py::object xlsx_type_name(py::handle dtype);

}  // namespace sheetdesk
