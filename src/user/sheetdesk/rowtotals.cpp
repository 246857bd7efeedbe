// Row totals of the worker's frame metadata, copied into the worksheet's
// sampling settings.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

void update_df_meta_total_rows(py::handle self) {
    py::object meta = tc::attr(self, "df_meta");
    if (meta.is_none()) return;
    py::object footer = own("APIFooter");
    py::object settings = tc::attr(tc::attr(self, "sheetkit"), "sampling_settings");
    py::object worker_rows = tc::attr(footer, "DF_WORKER_ROWS");
    py::object total_rows = tc::attr(footer, "DF_TOTAL_ROWS");
    py::object estimated = tc::attr(footer, "DF_TOTAL_ROWS_IS_ESTIMATED");
    py::handle int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    if (contains(meta, worker_rows)) {
        settings.attr("total_rows") = int_type(meta[worker_rows]);
    } else if (contains(meta, total_rows)) {
        settings.attr("total_rows") = int_type(meta[total_rows]);
        settings.attr("total_size_in_bytes") = py::none();
    }
    if (contains(meta, estimated)) {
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
