// The native workbook writer of the Excel export, and the rules for text
// cells that both of the export's writers follow.
#pragma once

#include "sheetdesk.hpp"

namespace sheetdesk {

// Excel's bounds: characters of a text cell, rows and columns of a sheet.
constexpr Py_ssize_t kXlTextMax = 32767;
constexpr long long kXlMaxRows = 1048576;
constexpr long long kXlMaxColumns = 16384;

// How a text is written to a cell so that Excel, openpyxl and pandas read it
// back as written:
// - `keep`: the characters written, its first kXlTextMax when it is longer
//   (`cut` is then set), as openpyxl cuts it;
// - `runs`: the kept part holds a literal "_xHHHH_", which Excel would read
//   as the character HHHH: the text is written in runs split after the "_"
//   of each, so that no run holds one;
// - `cr`: it holds a carriage return, which is written as the character
//   reference "&#13;" (a bare one reads back as a line feed).
struct XlTextRule {
    Py_ssize_t keep = 0;
    bool cut = false;
    bool runs = false;
    bool cr = false;
};

// Where a refused value of the exported frame stands, for its message: "the
// header row" for row -1, else "row <row>".
py::str xl_row_place(Py_ssize_t row);

// The rule for `text`. A character the workbook's XML cannot carry (a
// control character other than tab, line feed and carriage return, a lone
// surrogate, U+FFFE, U+FFFF) raises ValueError naming `column` and the
// exported frame's row `row` (-1: the header row).
XlTextRule xlsx_text_rule(py::handle text, py::handle column, Py_ssize_t row);

// The runs a text is written in: its first `keep` characters split after
// the "_" of each literal "_xHHHH_".
py::list xlsx_text_runs(py::handle text, Py_ssize_t keep);

// Writes the exported frame as an .xlsx workbook into the binary file object
// `file` (plain, or prepared with its three sheets), with the cells, values
// and styles that openpyxl's write-only mode gives for it, row block by row
// block. Returns false when the frame holds values only openpyxl knows how to
// write; the file may then hold a part of the workbook, which the caller
// drops. `cut` counts the text cells cut to Excel's limit.
bool xlsx_write_native(py::handle frame, bool prep, py::handle file, long long* cut);

// The type name "__Data_Types" gives a column of this data type: "Integer",
// "Float", "Bool" or "String", by the first of "int", "float" and "bool" in
// its text form.
py::object xlsx_type_name(py::handle dtype);

}  // namespace sheetdesk
