// Spreadsheet import: the workbook goes to the worker's spreadsheet folder and
// the worker translates it into data-preparation command text.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

// Hands a workbook on the local disk to the worker and returns the worker's translation of it. The
// path is expanded and checked first, then the file is uploaded, and only after that is the
// request sent, because the request carries nothing but the file's name and relies on the upload
// being there. Both calls use the manager's current socketline, so a worker process must have been
// obtained beforehand. A missing file raises, while a request that fails is reported through the
// returned result.
py::object import_from_xl(py::handle self, py::handle given_path) {
    py::object import_file_path = tc::expand_home(given_path);
    if (!tc::truthy(tc::lookup("os.path", "isfile")(import_file_path))) {
        py::object err = tc::module("builtins").attr("FileNotFoundError")(
            py::str("Excel file ") + import_file_path + py::str(" not found"));
        tc::raise_object(err);
    }
    py::object socketline = tc::attr(self, "socketline");
    tc::host_assert(!socketline.is_none());
    // Windows path rules on every platform: "\" and "/" both separate folders
    auto [folder, name] = tc::unpack2(tc::lookup("ntpath", "split")(import_file_path));
    py::object gate = own("gatewarden_glbl");
    py::list paths;
    paths.append(import_file_path);
    // For C:\data\book.xlsx the split gives the folder C:\data and the name book.xlsx. That folder
    // is passed as the part to cut, so the name sent in the request below matches what remains of
    // the uploaded path.
    gate.attr("upload_files")(py::arg("client_path_list") = paths, py::arg("client_path_to_cut") = folder,
                              py::arg("node_path") = tc::attr(tc::lookup("tarvenacore.basekinds", "CoreDef"),
                                                              "EXCEL_CACHE_ON_NODE"),
                              py::arg("socketline") = socketline);
    py::object request = tc::lookup("tarvenacore.api_def", "XLImportRequest")(py::arg("file_name") = name);
    py::object reply = gate.attr("get_response")(py::arg("request") = request, py::arg("socketline") = socketline);
    py::object result = tc::attr(reply, "op_result");
    if (tc::truthy(tc::attr(result, "success"))) {
        return py::make_tuple(tc::attr(reply, "dp_content"), tc::attr(reply, "dp_err_warning"), result);
    }
    return py::make_tuple(py::none(), py::none(), result);
}

}  // namespace

void add_import(tc::ClassBuilder& c) {
    c.method("import_from_xl", {{"import_file_path", tc::Str}}, import_from_xl,
             "Uploads the workbook into the worker's spreadsheet folder (under its own file name) and asks the "
             "worker process to translate it: (command text, errors and warnings, result); both texts None when "
             "the request failed.");
}

}  // namespace sheetdesk
