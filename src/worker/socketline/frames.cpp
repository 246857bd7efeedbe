// WebSocketClient.api_get_df: a reply that carries a table as CSV text, with
// its meta dictionary (and the dtype map inside it) in the footer's custom
// response dictionary.
#include "socketline.hpp"

namespace socketline {
namespace {

// Refuses a value that is not a dict. None gives a TypeError with an empty message, while a list
// under DF_META gives "Expected DF_META of type dict, got list". Both are thrown inside the try of
// api_get_df, so they end up in its error result.
[[noreturn]] void wrong_kind(const char* what, py::handle value) {
    if (value.is_none()) tc::raise(PyExc_TypeError, "");
    tc::raise(PyExc_TypeError, std::string("Expected ") + what + " of type dict, got " + Py_TYPE(value.ptr())->tp_name);
}

py::object api_get_df(py::handle self, py::handle request, py::handle reconnect, py::handle auto_shutdown,
                      py::handle compress) {
    // result starts as a null handle, not None. Either the reply or the catch block must set it
    // before it is logged and returned.
    py::object meta = py::none(), dtypes = py::none(), dates = py::none(), frame = py::none(), result;
    try {
        py::tuple got = self.attr("_api_primitive")(request, py::arg("reconnect") = reconnect,
                                                    py::arg("compress") = compress);
        py::object body = got[0], custom = got[1];
        result = got[2];
        py::object meta_key = footer_key("DF_META");
        // The None test must come first, since a reply without a custom dictionary yields None,
        // which cannot be searched. A None stored under DF_META is refused, but a None under
        // DF_DTYPE counts as no dtype map.
        if (!custom.is_none() && custom.contains(meta_key)) {
            py::object value = custom[meta_key];
            if (!PyDict_Check(value.ptr())) wrong_kind("DF_META", value);
            meta = value;
        }
        py::object dtype_key = footer_key("DF_DTYPE");
        if (!meta.is_none() && meta.contains(dtype_key)) {
            py::object value = meta[dtype_key];
            if (!value.is_none()) {
                if (!PyDict_Check(value.ptr())) wrong_kind("DF_DTYPE", value);
                py::tuple split = tc::lookup("tarvenacore.computekit", "DataFrameUtil").attr("split_dates")(value);
                dtypes = split[0];
                dates = split[1];
            }
        }
        // A None or empty body is no error: the frame stays None and the reply's own result is
        // returned with it.
        if (tc::truthy(body)) {
            if (!PyUnicode_Check(body.ptr())) {
                tc::raise(PyExc_SystemError, "Expecting none, or a csv string response object");
            }
            py::object stream = tc::module("io").attr("StringIO")(body);
            py::object parse_dates = dates.is_none() ? py::object(py::bool_(false)) : dates;
            frame = tc::module("pandas").attr("read_csv")(stream, py::arg("dtype") = dtypes,
                                                          py::arg("parse_dates") = parse_dates);
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        // meta is not reset, so when only the CSV parsing fails the caller still gets the meta
        // dictionary beside the error result.
        frame = py::none();
        result = error_result(e, py::str(py::str("Could not run ") + tc::to_text(request.attr("name")) +
                                         py::str(" API to receive df. Error: ") + error_text(e)));
    }
    // Runs after success and failure alike; only an exception rethrown above skips it.
    if (tc::truthy(auto_shutdown)) self.attr("disconnect")();
    self.attr("_verbose_log_op_result")(result);
    return py::make_tuple(frame, meta, result);
}

}  // namespace

// With the defaults each call opens a connection and closes it again. To keep one open across
// calls, pass both reconnect and auto_shutdown as false.
void add_frame_ops(tc::ClassBuilder& b) {
    b.method("api_get_df",
             {"request", {"reconnect", tc::Bool, py::bool_(true)}, {"auto_shutdown", tc::Bool, py::bool_(true)},
              tc::opt("compress", tc::Bool)},
             api_get_df,
             "Sends the request; (data frame or None, meta dictionary or None, OPResult). The CSV body is read "
             "with the dtype map and date columns of the reply's meta dictionary. Never raises for a failed "
             "exchange.");
}

}  // namespace socketline
