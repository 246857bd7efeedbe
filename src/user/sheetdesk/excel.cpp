// Excel export of the worksheet's frame: a plain workbook of one data sheet,
// or the workbook prepared for editing in a spreadsheet program (a hidden
// position column with an auto filter, and two very hidden sheets with the
// rows as exported and the column types).
//
// The workbook is written natively (xlsxwriter.cpp: the sheets' XML made
// block of rows by block of rows without the GIL, deflated with the host's
// zlib and streamed into the file) with the same cells, values and styles
// openpyxl's write-only mode gives.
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

// What the openpyxl road writes cells with, looked up once per workbook, and
// what it learns while writing them.
struct XlRoad {
    py::object cell_cls;                                              // WriteOnlyCell
    py::object rich_text = tc::lookup("openpyxl.cell.rich_text", "CellRichText");
    py::object error_codes = tc::lookup("openpyxl.cell.cell", "ERROR_CODES");
    long long cut = 0;  // text cells of "Data" cut to Excel's limit
    bool cr = false;    // a text holds a carriage return
};

// The row of one sheet as openpyxl is to write it: a text keeps to the cell
// rules of xlsx_text_rule and is written as a text cell of `sheet` (never a
// formula or an error value) when it starts with "=", is one of the error
// codes ("#N/A", ...) or was changed by the rules (cut, or in runs);
// `style`, when given, is set on every cell. With `count` the cut texts are
// counted.
py::list xl_sheet_row(py::handle sheet, const py::list& row, const py::list& names, Py_ssize_t frame_row,
                      XlRoad& road, const char* style, bool count) {
    py::list out(PyList_GET_SIZE(row.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row.ptr()); ++i) {
        py::object given = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(row.ptr(), i));
        // bytes are written as their UTF-8 text, as openpyxl writes them
        if (PyBytes_Check(given.ptr())) given = given.attr("decode")("utf-8");
        py::handle v = given;
        py::object value = given;
        bool as_text = false;
        if (PyUnicode_Check(v.ptr())) {
            XlTextRule rule = xlsx_text_rule(v, xl_name(names, i), frame_row);
            if (rule.cut && count) ++road.cut;
            road.cr = road.cr || rule.cr;
            if (rule.runs) {
                value = road.rich_text(xlsx_text_runs(v, rule.keep));
            } else if (rule.cut) {
                value = py::reinterpret_steal<py::object>(PyUnicode_Substring(v.ptr(), 0, rule.keep));
                if (!value) throw py::error_already_set();
            }
            as_text = rule.runs || rule.cut ||
                      (tc::chars(v).length > 1 && tc::chars(v).at(0) == '=') ||
                      PySequence_Contains(road.error_codes.ptr(), v.ptr()) == 1;
        }
        if (as_text) {
            py::object cell = road.cell_cls(sheet);
            cell.attr("_value") = value;
            cell.attr("data_type") = "s";
            value = cell;
        } else if (style) {
            value = road.cell_cls(sheet, py::arg("value") = value);
        }
        if (style) value.attr("style") = style;
        out[static_cast<size_t>(i)] = value;
    }
    return out;
}

// Appends a row to a sheet. openpyxl refuses a value it cannot write with a
// ValueError without text, and a date-time or time with a zone with a
// TypeError as it writes the row: the refused value is then named, with its
// column and row.
void xl_append(py::handle sheet, const py::list& row, const py::list& names, Py_ssize_t frame_row,
               py::handle cell_cls) {
    try {
        sheet.attr("append")(row);
    } catch (py::error_already_set& e) {
        bool zone = e.matches(PyExc_TypeError);
        if (!zone && !e.matches(PyExc_ValueError)) throw;
        py::str where = xl_row_place(frame_row);
        py::object cell_type = tc::lookup("openpyxl.cell.cell", "Cell");
        py::object datetime = tc::lookup("datetime", "datetime"), time = tc::lookup("datetime", "time");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row.ptr()); ++i) {
            py::handle v = PyList_GET_ITEM(row.ptr(), i);
            if (zone) {
                if (py::isinstance(v, cell_type)) v = tc::attr(v, "value");
                if (!(py::isinstance(v, datetime) || py::isinstance(v, time)) || tc::attr(v, "tzinfo").is_none()) continue;
                tc::raise_from(PyExc_TypeError,
                               py::str("The date-time in column {!r}, {}, has a time zone: {}")
                                   .format(xl_name(names, i), where, tc::to_text(e.value())),
                               e);
            }
            if (v.is_none() || py::isinstance(v, cell_type)) continue;
            try {
                cell_cls(sheet, py::arg("value") = v);
            } catch (py::error_already_set& refused) {
                if (!refused.matches(PyExc_ValueError)) throw;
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
void xl_fill_openpyxl(py::handle wb, py::handle frame, bool prep, XlRoad& road, py::handle to_rows) {
    py::handle cell_cls = road.cell_cls;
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
            xl_append(types, xl_sheet_row(types, row, pair, -1, road, nullptr, false), pair, -1, cell_cls);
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
        if (prep) xl_append(original, xl_sheet_row(original, row, names, frame_row, road, nullptr, false), names,
                            frame_row, cell_cls);
        xl_append(data, xl_sheet_row(data, row, names, frame_row, road, written == 0 ? "Pandas" : nullptr, true),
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

// openpyxl writes a carriage return in a text as it is, which XML reads as a
// line feed. Its write-only sheets are streamed into files of their own
// until the workbook is saved: once they are complete, each carriage return
// in them (only ever in a text: openpyxl writes one in an attribute as a
// reference) becomes the reference "&#13;".
void xl_refer_to_carriage_returns(py::handle wb) {
    py::object os = tc::module("os");
    for (py::handle sheet : tc::attr(wb, "worksheets")) {
        sheet.attr("close")();
        py::object path = py::getattr(py::getattr(sheet, "_writer", py::none()), "out", py::none());
        if (!PyUnicode_Check(path.ptr()) || !tc::truthy(os.attr("path").attr("isfile")(path))) {
            tc::raise(PyExc_RuntimeError, "A text holds a carriage return, which this version of openpyxl cannot write");
        }
        auto [fixed, out] = tc::unpack2(tc::open_new_replacement(path));
        py::object in;
        try {
            in = tc::open_regular_file(path, "rb", tc::IfSpecial::refuse);
            while (true) {
                py::bytes part = in.attr("read")(1 << 20);
                if (PyBytes_GET_SIZE(part.ptr()) == 0) break;
                out.attr("write")(part.attr("replace")(py::bytes("\r"), py::bytes("&#13;")));
            }
            in.attr("close")();
            out.attr("close")();
            tc::commit_replacement(fixed, path);
        } catch (py::error_already_set&) {
            try {
                if (in) in.attr("close")();
                out.attr("close")();
            } catch (py::error_already_set& e) {
                if (tc::must_propagate(e)) throw;
            }
            tc::discard_replacement(fixed);
            throw;
        }
    }
}

// The openpyxl road: the rows of dataframe_to_rows appended one by one.
void xl_write_openpyxl(py::handle frame, bool prep, py::handle file, py::handle workbook_cls, py::handle cell_cls,
                       py::handle to_rows, long long* cut) {
    py::object wb = workbook_cls(py::arg("write_only") = true);
    XlRoad road;
    road.cell_cls = py::reinterpret_borrow<py::object>(cell_cls);
    try {
        xl_fill_openpyxl(wb, frame, prep, road, to_rows);
        if (road.cr) xl_refer_to_carriage_returns(wb);
    } catch (py::error_already_set&) {
        xl_discard(wb);
        throw;
    }
    wb.attr("save")(file);
    wb.attr("close")();
    *cut = road.cut;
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
        // the native writer reads the frame without changing it, one block of
        // rows at a time: the frame or its sample is written as it is
        py::object chosen = df;
        if (!sample_size.is_none()) {
            tc::host_assert(!sampling_method.is_none());
            py::str method = tc::upper(sampling_method);
            if (tc::text_equal(method, py::str("TOP"))) {
                chosen = df.attr("head")(sample_size);
            } else if (tc::text_equal(method, py::str("RANDOM"))) {
                chosen = df.attr("sample")(sample_size);
            } else if (tc::text_equal(method, py::str("BOTTOM"))) {
                chosen = df.attr("tail")(sample_size);
            }
        }
        bool prep = tc::truthy(for_xl_prep);
        xl_check_grid(chosen, prep);
        long long cut = 0;
        {
            ExportFile working(export_file_path);
            if (!xlsx_write_native(chosen, prep, working.binary(), &cut)) {
                // the file starts again for openpyxl, with the frame
                // renumbered 0, 1, 2 ... (its rows carry their labels)
                working.binary().attr("seek")(0);
                working.binary().attr("truncate")();
                cut = 0;
                // (its row reader turns the whole frame into objects)
                xl_write_openpyxl(tc::frame_with_safe_objects(chosen.attr("reset_index")(py::arg("drop") = true)), prep,
                                  working.binary(), workbook_cls, cell_cls, to_rows, &cut);
            }
            working.commit();
        }
        py::object cut_text;
        if (cut > 0) {
            cut_text = py::str("Excel export: {} text cell{} longer than {} characters cut to that length (the most "
                               "a workbook cell holds)")
                           .format(cut, cut == 1 ? "" : "s", kXlTextMax);
            add_sys_entry(self, cut_text, "WARNING");
        }
        py::object msg = py::str("Excel export completed in ") + tc::to_text(tc::attr(self, "timer").attr("seconds_passed")()) +
                         py::str(" seconds. File: ") + export_file_path;
        py::object done = self.attr("success")(msg);
        if (!cut_text) return done;
        // the cut cells make the result a warning, as the activity log has it
        py::kwargs kw;
        kw["warning"] = true;
        kw["msg"] = msg + py::str("\n") + cut_text;
        return op_result(kw);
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
