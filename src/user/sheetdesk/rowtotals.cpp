// Row totals of the worker's frame metadata, copied into the worksheet's
// sampling settings.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

// int(value), except that a text must hold plain decimal digits (int() would
// also take digit groups written with "_").
py::object row_total(py::handle value) {
    // The test is for texts alone. "1000" goes on to int() and gives 1000, while "1_000" is
    // refused here although int() would read it as 1000.
    if (PyUnicode_Check(value.ptr()) && tc::truthy(value.attr("__contains__")("_"))) {
        // The wording is that of int() itself, so callers see the same kind of error for "1_000"
        // as for "abc".
        tc::raise(PyExc_ValueError, py::str("invalid literal for int() with base 10: {!r}").format(value));
    }
    // Calls Python's int type, so a float is cut towards zero (12.7 gives 12) and None raises
    // TypeError.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(value);
}

void update_df_meta_total_rows(py::handle self) {
    py::object meta = tc::attr(self, "df_meta");
    // Without metadata the settings keep their earlier values.
    if (meta.is_none()) return;
    py::object footer = own("APIFooter");
    py::object settings = tc::attr(tc::attr(self, "sheetkit"), "sampling_settings");
    py::object worker_rows = tc::attr(footer, "DF_WORKER_ROWS");
    py::object total_rows = tc::attr(footer, "DF_TOTAL_ROWS");
    py::object estimated = tc::attr(footer, "DF_TOTAL_ROWS_IS_ESTIMATED");
    // The presence of the key decides, not its value. With 500 worker rows and 900 total rows in
    // the metadata, total_rows becomes 500 and the size in bytes stays as it was.
    if (contains(meta, worker_rows)) {
        settings.attr("total_rows") = row_total(meta[worker_rows]);
    } else if (contains(meta, total_rows)) {
        settings.attr("total_rows") = row_total(meta[total_rows]);
        // When the count comes from the source, the size held so far is dropped rather than left
        // beside a new count.
        settings.attr("total_size_in_bytes") = py::none();
    }
    // Independent of which count was taken above. Without this key the flag keeps its earlier
    // value.
    if (contains(meta, estimated)) {
        // Compared as lower-case text, so the bool True and the texts "true" and "TRUE" all count
        // as true, while the number 1 becomes "1" and gives False.
        bool is_estimate = tc::text_equal(tc::lower(tc::to_text(py::object(meta[estimated]))), py::str("true"));
        settings.attr("total_rows_is_estimated") = py::bool_(is_estimate);
    }
}

}  // namespace

void add_row_totals(tc::ClassBuilder& c) {
    c.method("_update_df_meta_total_rows", {}, update_df_meta_total_rows,
             "Sets the total row count (and whether it is an estimate) of the sampling settings from the stored "
             "metadata: the worker's row count, else the source's.");
}

}  // namespace sheetdesk
