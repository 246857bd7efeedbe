// Excel export of the worksheet's frame: a plain workbook of one data sheet,
// or the workbook prepared for editing in a spreadsheet program (a hidden
// position column with an auto filter, and two very hidden sheets with the
// rows as exported and the column types).
//
// The workbook is written natively (xlsxwriter.cpp: the sheets' XML made
// over the frame's columns without the GIL, deflated with the host's zlib)
// with the same cells, values and styles openpyxl's write-only mode gives.
// A frame holding values the native writer does not know (a Decimal, bytes,
// time spans, ...) is written through openpyxl, with the row loop here.
#include "sheetdesk.hpp"
#include "xlsxwriter.hpp"

namespace sheetdesk {
namespace {

// A cell that holds nothing: None, a value not equal to itself, or pandas' NA.
// The comparison is made even for one object with itself (a NaN is the same
// object on both sides); a value whose comparison gives no truth value (an
// array) is not missing.
bool xl_missing(py::handle v) {
    if (v.is_none()) return true;
    if (v.is(tc::lookup("pandas", "NA"))) return true;
    PyObject* same = PyObject_RichCompare(v.ptr(), v.ptr(), Py_EQ);
    int truth = same ? PyObject_IsTrue(same) : -1;
    Py_XDECREF(same);
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 0;
}

// The names of the written columns: "index" (the prepared workbook's
// position column), then the frame's column labels.
py::list xl_column_names(py::handle frame, bool prep) {
    py::list names;
    if (prep) names.append(py::str("index"));
    for (py::handle name : tc::attr(frame, "columns").attr("tolist")()) names.append(name);
    return names;
}

py::handle xl_name(const py::list& names, Py_ssize_t i) {
    return i < PyList_GET_SIZE(names.ptr()) ? py::handle(PyList_GET_ITEM(names.ptr(), i)) : py::handle(Py_None);
}

// The row of one sheet as openpyxl is to write it: a text keeps to the cell
// rules of xlsx_cell_text and is written as a text cell of `sheet` (never a
// formula) when it starts with "=" or was changed by the rules; `style`, when
// given, is set on every cell. `cut` (given for one sheet only) counts the
// cut texts.
py::list xl_sheet_row(py::handle sheet, const py::list& row, const py::list& names, Py_ssize_t frame_row,
                      py::handle cell_cls, const char* style, long long* cut) {
    py::list out(PyList_GET_SIZE(row.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row.ptr()); ++i) {
        py::object given = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(row.ptr(), i));
        // bytes are written as their UTF-8 text, as openpyxl writes them
        if (PyBytes_Check(given.ptr())) given = given.attr("decode")("utf-8");
        py::handle v = given;
        py::object value = given;
        bool as_text = false;
        if (PyUnicode_Check(v.ptr())) {
            bool was_cut = false;
            value = xlsx_cell_text(v, xl_name(names, i), frame_row, &was_cut);
            if (was_cut && cut) ++*cut;
            as_text = !value.is(v) || (PyUnicode_GET_LENGTH(v.ptr()) > 1 && PyUnicode_READ_CHAR(v.ptr(), 0) == '=');
        }
        if (as_text) {
            py::object cell = cell_cls(sheet);
            cell.attr("_value") = value;
            cell.attr("data_type") = "s";
            value = cell;
        } else if (style) {
            value = cell_cls(sheet, py::arg("value") = value);
        }
        if (style) value.attr("style") = style;
        out[static_cast<size_t>(i)] = value;
    }
    return out;
}

// Appends a row to a sheet. openpyxl refuses a value it cannot write with a
// ValueError without text: the refused value is then named, with its column
// and row.
void xl_append(py::handle sheet, const py::list& row, const py::list& names, Py_ssize_t frame_row,
               py::handle cell_cls) {
    try {
        sheet.attr("append")(row);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row.ptr()); ++i) {
            py::handle v = PyList_GET_ITEM(row.ptr(), i);
            if (v.is_none() || py::isinstance(v, tc::lookup("openpyxl.cell.cell", "Cell"))) continue;
            try {
                cell_cls(sheet, py::arg("value") = v);
            } catch (py::error_already_set& refused) {
                if (!refused.matches(PyExc_ValueError)) throw;
                py::str where = frame_row < 0 ? py::str("the header row") : py::str("row {}").format(frame_row);
                tc::raise_from(PyExc_ValueError,
                               py::str("The value in column {!r}, {}, cannot be written to a workbook: {}")
                                   .format(xl_name(names, i), where, tc::to_text(refused.value())),
                               refused);
            }
        }
        throw;
    }
}

// The sheets of the openpyxl road, rows appended.
void xl_fill_openpyxl(py::handle wb, py::handle frame, bool prep, py::handle cell_cls, py::handle to_rows, long long* cut) {
    py::object data = wb.attr("create_sheet")(py::arg("title") = "Data");
    data.attr("freeze_panes") = "A2";
    py::object original = py::none(), types = py::none();
    py::list names = xl_column_names(frame, prep);
    if (prep) {
        original = wb.attr("create_sheet")(py::arg("title") = "__Original_Data");
        types = wb.attr("create_sheet")(py::arg("title") = "__Data_Types");
        original.attr("sheet_state") = "veryHidden";
        types.attr("sheet_state") = "veryHidden";
        data.attr("column_dimensions")["A"].attr("hidden") = true;
        types.attr("append")(py::make_tuple("index", "Integer"));
        for (auto item : tc::attr(frame, "dtypes").attr("items")()) {
            auto [name, dtype] = tc::unpack2(item);
            py::list row;
            row.append(name);
            row.append(xlsx_type_name(dtype));
            py::list pair;
            pair.append(name);
            xl_append(types, xl_sheet_row(types, row, pair, -1, cell_cls, nullptr, nullptr), pair, -1, cell_cls);
        }
    }
    py::object na = tc::lookup("pandas", "NA");
    // the rows before the data rows: the header rows, and the row of index
    // names that the prepared workbook's rows carry
    Py_ssize_t leading = tc::attr(tc::attr(frame, "columns"), "nlevels").cast<Py_ssize_t>() + (prep ? 1 : 0);
    long long written = 0;
    Py_ssize_t source = -1;
    for (py::handle row_obj : to_rows(frame, py::arg("index") = prep)) {
        ++source;
        Py_ssize_t frame_row = source < leading ? -1 : source - leading;
        py::list row = py::reinterpret_steal<py::list>(PySequence_List(row_obj.ptr()));
        if (!row) throw py::error_already_set();
        bool any = false;
        for (py::handle v : row) {
            if (!xl_missing(v)) {
                any = true;
                break;
            }
        }
        if (!any) continue;
        // pandas' NA is written as an empty cell, as None is
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row.ptr()); ++i) {
            if (PyList_GET_ITEM(row.ptr(), i) == na.ptr()) row[i] = py::none();
        }
        if (prep && written == 0) row[0] = py::str("index");
        if (prep) xl_append(original, xl_sheet_row(original, row, names, frame_row, cell_cls, nullptr, nullptr), names,
                            frame_row, cell_cls);
        xl_append(data, xl_sheet_row(data, row, names, frame_row, cell_cls, written == 0 ? "Pandas" : nullptr, cut),
                  names, frame_row, cell_cls);
        ++written;
    }
    if (prep) {
        py::object letters = tc::lookup("openpyxl.utils.cell", "get_column_letter")(py::len(tc::attr(frame, "columns")) + 1);
        data.attr("auto_filter").attr("ref") = py::str("A1:") + letters + py::str(std::to_string(written > 0 ? written : 1));
    }
}

// Ends the sheets of a workbook that will not be saved (their row writers
// would otherwise end later, into closed files).
void xl_discard(py::handle wb) {
    for (py::handle sheet : tc::attr(wb, "worksheets")) {
        try {
            sheet.attr("close")();
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
        }
    }
}

// The openpyxl road: the rows of dataframe_to_rows appended one by one.
void xl_write_openpyxl(py::handle frame, bool prep, py::handle file, py::handle workbook_cls, py::handle cell_cls,
                       py::handle to_rows, long long* cut) {
    py::object wb = workbook_cls(py::arg("write_only") = true);
    try {
        xl_fill_openpyxl(wb, frame, prep, cell_cls, to_rows, cut);
    } catch (py::error_already_set&) {
        xl_discard(wb);
        throw;
    }
    wb.attr("save")(file);
    wb.attr("close")();
}

// A frame that does not fit a sheet is refused before anything is written.
void xl_check_grid(py::handle frame, bool prep) {
    long long rows = static_cast<long long>(py::len(frame)) +
                     tc::attr(tc::attr(frame, "columns"), "nlevels").cast<long long>();
    long long columns = static_cast<long long>(py::len(tc::attr(frame, "columns"))) + (prep ? 1 : 0);
    if (rows > kXlMaxRows || columns > kXlMaxColumns) {
        tc::raise(PyExc_ValueError,
                  py::str("The workbook would take {} rows and {} columns of a sheet, more than the {} rows and {} "
                          "columns a sheet holds")
                      .format(rows, columns, kXlMaxRows, kXlMaxColumns));
    }
}

py::object export_to_xl(py::handle self, py::handle export_file_path, py::handle sampling_method, py::handle sample_size,
                        py::handle for_xl_prep) {
    try {
        tc::attr(self, "timer").attr("start")();
        py::object workbook_cls, cell_cls, to_rows;
        try {
            workbook_cls = tc::import_from("openpyxl", "Workbook");
            cell_cls = tc::import_from("openpyxl.cell.cell", "WriteOnlyCell");
            to_rows = tc::import_from("openpyxl.utils.dataframe", "dataframe_to_rows");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            tc::raise_from(PyExc_SystemError,
                           py::str("Could not import openpyxl. Please try to manually install it ") + tc::to_text(e.value()), e);
        }
        py::object sheetkit = tc::attr(self, "sheetkit");
        tc::host_assert(!sheetkit.is_none());
        py::object df = tc::attr(sheetkit, "df");
        tc::host_assert(!df.is_none());
        py::object chosen;
        if (sample_size.is_none()) {
            chosen = df.attr("copy")();
        } else {
            tc::host_assert(!sampling_method.is_none());
            py::str method = tc::upper(sampling_method);
            if (tc::text_equal(method, py::str("TOP"))) {
                chosen = df.attr("head")(sample_size);
            } else if (tc::text_equal(method, py::str("RANDOM"))) {
                chosen = df.attr("sample")(sample_size);
            } else if (tc::text_equal(method, py::str("BOTTOM"))) {
                chosen = df.attr("tail")(sample_size);
            } else {
                chosen = df.attr("copy")();
            }
        }
        chosen = chosen.attr("reset_index")(py::arg("drop") = true);
        bool prep = tc::truthy(for_xl_prep);
        xl_check_grid(chosen, prep);
        long long cut = 0;
        {
            ExportFile working(export_file_path);
            if (!xlsx_write_native(chosen, prep, working.binary(), &cut)) {
                // nothing was written: the file starts again for openpyxl
                working.binary().attr("seek")(0);
                working.binary().attr("truncate")();
                cut = 0;
                xl_write_openpyxl(chosen, prep, working.binary(), workbook_cls, cell_cls, to_rows, &cut);
            }
            working.commit();
        }
        if (cut > 0) {
            add_sys_entry(self,
                          py::str("Excel export: {} text cell{} longer than {} characters cut to that length (the most "
                                  "a workbook cell holds)")
                              .format(cut, cut == 1 ? "" : "s", kXlTextMax),
                          "WARNING");
        }
        py::object msg = py::str("Excel export completed in ") + tc::to_text(tc::attr(self, "timer").attr("seconds_passed")()) +
                         py::str(" seconds. File: ") + export_file_path;
        return self.attr("success")(msg);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope handled(e);
        py::object msg = py::str("Excel Export Failed failed (") + tc::to_text(e.value()) + py::str(")");
        return self.attr("error")(py::arg("msg") = msg, py::arg("details") = own("Err").attr("get_err_traceback")());
    }
}

}  // namespace

void add_excel(tc::ClassBuilder& c) {
    c.method("export_to_xl",
             {{"export_file_path", tc::Str}, {"sampling_method", tc::Str.or_none(), py::str("ALL")},
              {"sample_size", tc::Int.or_none(), py::int_(50000)}, {"for_xl_prep", py::bool_(true)}},
             export_to_xl,
             "Writes the worksheet's frame (whole, or its first, last or random `sample_size` rows) to an Excel "
             "workbook at `export_file_path`, through a new working file beside it and one rename. With `for_xl_prep` "
             "the workbook is prepared for editing: a hidden position column and an auto filter on \"Data\", "
             "and the very hidden sheets \"__Original_Data\" and \"__Data_Types\". The outcome is a timed result "
             "and an activity entry.");
}

}  // namespace sheetdesk
