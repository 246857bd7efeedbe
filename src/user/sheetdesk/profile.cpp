// Work handed to the worker side: a data profile of the worksheet's data, and
// a model's files uploaded into the worker's model cache.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

py::object create_profile(py::handle socketline, py::handle profile_uuid, py::handle profile_title,
                          py::handle compare_to_original) {
    // An empty or None socketline stops the call before a request is built.
    tc::host_assert(tc::truthy(socketline));
    py::object request = tc::lookup("tarvenacore.api_def", "ProfileSheetKitRequest")(
        py::arg("profile_uuid") = profile_uuid, py::arg("title") = profile_title,
        py::arg("compare_to_original") = compare_to_original);
    // The worker's answer goes back to the caller as it is: no activity entry is added here and no
    // field of the manager changes.
    return own("gatewarden_glbl").attr("get_op_result")(py::arg("request") = request, py::arg("socketline") = socketline);
}

// The parser turns the one configuration path into the list of files to send, and the upload goes
// through the manager's own socketline. Unlike create_profile, this does not check the socketline
// before it is passed on.
py::object upload_model_files(py::handle self, py::handle model_conf_path) {
    py::object parser = tc::lookup("tarvenacore.servingspec", "ModelConfParser")(py::arg("model_conf_path") = model_conf_path);
    py::object paths = parser.attr("get_model_artifact_list")();
    // The target folder is read from CoreDef at the time of the call. What upload_files returns is
    // not used; an exception from it passes to the caller, and then no result is built.
    own("gatewarden_glbl")
        .attr("upload_files")(py::arg("client_path_list") = paths,
                              py::arg("node_path") = tc::attr(tc::lookup("tarvenacore.basekinds", "CoreDef"),
                                                              "NODE_MODEL_CACHE_PATH"),
                              py::arg("client_path_to_cut") = py::none(), py::arg("recursive") = false,
                              py::arg("skip_unmodified_files") = true, py::arg("socketline") = tc::attr(self, "socketline"));
    py::kwargs kw;
    // This line is reached when the parser and the upload have both returned without raising,
    // which is what the success stands for.
    kw["success"] = true;
    return op_result(kw);
}

}  // namespace

void add_profile(tc::ClassBuilder& c) {
    // The lambda drops `self`, so the worker asked is the one behind the `socketline` argument,
    // whatever the manager's own field holds.
    c.method("create_profile",
             {"socketline", {"profile_uuid", tc::Str}, {"profile_title", tc::Str}, {"compare_to_original", py::bool_(false)}},
             [](py::handle, py::handle socketline, py::handle uuid, py::handle title, py::handle compare) {
                 return create_profile(socketline, uuid, title, compare);
             },
             "Asks the worker process behind `socketline` for a data profile of its worksheet's data (compared "
             "with the data as first loaded when asked); the worker's result.");
    c.method("_upload_model_files", {{"model_conf_path", tc::Str}}, upload_model_files,
             "Uploads the model's artifacts, its \".conf\" file and its model file into the worker's model cache "
             "(whole local paths kept, unchanged files not sent again); a success result once the upload returned.");
}

}  // namespace sheetdesk
