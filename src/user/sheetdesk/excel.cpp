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
bool xl_missing(py::handle v) {
    if (v.is_none()) return true;
    if (v.is(tc::lookup("pandas", "NA"))) return true;
    int same = PyObject_RichCompareBool(v.ptr(), v.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 0;
}

// The openpyxl road: the rows of dataframe_to_rows appended one by one.
void xl_write_openpyxl(py::handle frame, bool prep, py::handle path, py::handle workbook_cls, py::handle cell_cls,
                       py::handle to_rows) {
    py::object wb = workbook_cls(py::arg("write_only") = true);
    py::object data = wb.attr("create_sheet")(py::arg("title") = "Data");
    data.attr("freeze_panes") = "A2";
    py::object original = py::none(), types = py::none();
    if (prep) {
        original = wb.attr("create_sheet")(py::arg("title") = "__Original_Data");
        types = wb.attr("create_sheet")(py::arg("title") = "__Data_Types");
        original.attr("sheet_state") = "veryHidden";
        types.attr("sheet_state") = "veryHidden";
        data.attr("column_dimensions")["A"].attr("hidden") = true;
        types.attr("append")(py::make_tuple("index", "Integer"));
        for (auto item : tc::attr(frame, "dtypes").attr("items")()) {
            auto [name, dtype] = tc::unpack2(item);
            types.attr("append")(py::make_tuple(name, xlsx_type_name(dtype)));
        }
    }
    py::object na = tc::lookup("pandas", "NA");
    long long written = 0;
    for (py::handle row_obj : to_rows(frame, py::arg("index") = prep)) {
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
        if (prep) original.attr("append")(row);
        if (written == 0) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row.ptr()); ++i) {
                py::object cell = cell_cls(data, py::arg("value") = row[i]);
                cell.attr("style") = "Pandas";
                row[i] = cell;
            }
        }
        data.attr("append")(row);
        ++written;
    }
    if (prep) {
        py::object letters = tc::lookup("openpyxl.utils.cell", "get_column_letter")(py::len(tc::attr(frame, "columns")) + 1);
        data.attr("auto_filter").attr("ref") = py::str("A1:") + letters + py::str(std::to_string(written > 0 ? written : 1));
    }
    wb.attr("save")(path);
    wb.attr("close")();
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
        py::object working = export_file_path + py::str(".tmp");
        if (!xlsx_write_native(chosen, prep, working)) {
            xl_write_openpyxl(chosen, prep, working, workbook_cls, cell_cls, to_rows);
        }
        replace_keeping_mode(working, export_file_path);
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
             "workbook at `export_file_path`, through `export_file_path`.tmp and one rename. With `for_xl_prep` "
             "the workbook is prepared for editing: a hidden position column and an auto filter on \"Data\", "
             "and the very hidden sheets \"__Original_Data\" and \"__Data_Types\". The outcome is a timed result "
             "and an activity entry.");
}

}  // namespace sheetdesk
