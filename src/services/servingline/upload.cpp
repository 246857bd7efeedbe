// The model upload: the model files of a folder, posted as one multipart form
// to the deployment's upload address, again while the model host answers 404
// (the new version may not be known there yet), at most
// CoreDef.MODEL_UPLOAD_RETRY_COUNT attempts with a pause after each 404. Any
// other failure ends the upload at once; a redirect (3xx) is a failure and is
// never followed. Reply texts are scrubbed of the token. Once its arguments
// are accepted it never raises: every outcome is (model URL or None, OPResult).
//
// The files are opened before the first request and streamed from disk on
// every attempt (_StreamedForm), so an archive of any size is never held in
// memory whole.
#include "servingline.hpp"

#include "modeldeploy.hpp"

namespace servingline {
namespace {

constexpr const char* kUploadFailed = "Error happened while trying to upload model files.";
constexpr const char* kReplyFailed = "Error occurred while uploading model files.";

py::object join(py::handle dir, const char* name) { return tc::lookup("os.path", "join")(dir, py::str(name)); }

bool exists(py::handle path) { return tc::truthy(tc::lookup("os.path", "exists")(path)); }

py::object coredef(const char* name) { return tc::attr(own("CoreDef"), name); }

py::object files_dict(py::handle given_dir) {
    tc::host_assert(tc::truthy(given_dir), "model_dir must be provided");
    py::object model_dir = tc::expand_home(given_dir);
    py::dict files;
    py::object json_path = join(model_dir, "model.json");
    if (exists(json_path)) files["model.json"] = json_path;
    py::object zip_path = join(model_dir, "model.zip");
    py::object pkl_path = join(model_dir, "model.pkl");
    py::object py_path = join(model_dir, "model.py");
    if (exists(zip_path)) {
        files["model.zip"] = zip_path;
    } else {
        if (exists(pkl_path)) files["model.pkl"] = pkl_path;
        if (exists(py_path)) files["model.py"] = py_path;
    }
    tc::log(tc::attr(own("ModelHostClient"), "logger"), "debug", py::str("files_dict : ") + tc::to_text(files));
    return files;
}

// Closes the files opened for an upload when it ends, whatever the outcome;
// an error being raised meanwhile is kept.
class OpenFiles {
public:
    py::list files;
    ~OpenFiles() {
        tc::cleanup_python([&] {
            for (py::handle f : files) {
                PyObject* r = PyObject_CallMethod(f.ptr(), "close", nullptr);
                if (r) Py_DECREF(r);
                else PyErr_Clear();
            }
        });
    }
};

py::object upload(py::handle self, py::handle host_url, py::handle deployment_key, py::handle token,
                  py::handle prefix, py::handle model_id, py::handle model_name, py::handle version,
                  py::handle given_dir) {
    py::object logger = tc::attr(self, "logger");
    py::object model_dir = tc::expand_home(given_dir);  // a local path of the user's
    OpenFiles opened;
    try {
        py::object version_info = tc::attr(own("ModelVersionInfo"), "create_from_version")(version);
        py::object info = tc::attr(tc::attr(self, "model_host_url_resolver"), "resolve")(
            py::arg("original_host_url") = host_url, py::arg("deployment_key") = deployment_key,
            py::arg("prefix") = prefix, py::arg("model_name") = model_name, py::arg("version_info") = version_info);
        py::object upload_url = tc::attr(info, "upload_url");
        tc::log(logger, "debug", py::str("Uploading model files. URL: ") + tc::to_text(upload_url));

        py::object files = tc::attr(self, "_create_uploading_files_dict")(model_dir);
        // Only regular files are sent: a pipe would hold the upload for ever.
        py::list parts;
        for (py::handle key : files) {
            py::object path = files[key];
            py::object f = tc::open_regular_file(path, "rb", tc::IfSpecial::skip);
            if (f.is_none()) {
                tc::warn_not_regular(logger, path);
                continue;
            }
            opened.files.append(f);
            parts.append(py::make_tuple(key, f));
        }
        if (py::len(parts) == 0) {
            // Nothing that makes a model: sending only an empty model.json
            // would publish a version without a model.
            py::str msg = tc::no_model_files_text(model_dir);
            tc::log(logger, "error", msg);
            return py::make_tuple(py::none(), error_result(msg));
        }
        if (!files.contains(py::str("model.json"))) parts.append(py::make_tuple(py::str("model.json"), py::bytes("{}")));
        py::object body = own("_StreamedForm")(parts);

        py::object header_dict =
            tc::truthy(tc::attr(info, "in_cluster"))
                ? tc::attr(self, "_get_in_cluster_header_dict")(token, model_id, prefix, version)
                : tc::attr(self, "_get_header_dict")(token);
        py::object op_result = error_result(py::str("Upload failed"));
        auto [proxies, verify] = tc::unpack2(tc::attr(own("basesettings_glbl"), "get_requests_proxy_settings")());

        py::object retry_count = coredef("MODEL_UPLOAD_RETRY_COUNT");
        py::object wait_sec = coredef("MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC");
        py::int_ attempt(0);
        while (attempt < retry_count) {
            attempt = py::int_(attempt + py::int_(1));
            tc::log(logger, "debug", py::str("Model upload attempt : ") + tc::to_text(attempt));
            tc::attr(body, "seek")(0);
            py::dict headers(header_dict);
            headers["Content-Type"] = tc::attr(body, "content_type");
            // A redirect is never followed: it would turn the upload into a
            // body-less GET (301 to 303) or send the files and the token
            // elsewhere (307, 308); it is a failed reply like any other.
            py::dict kw;
            kw["data"] = body;
            kw["headers"] = headers;
            kw["proxies"] = proxies;
            kw["verify"] = verify;
            kw["timeout"] = kRequestTimeoutSec;
            kw["allow_redirects"] = false;
            tc::ReplyRules rules;  // an error page may echo the request: its texts never carry the token
            rules.secrets = py::make_tuple(token);
            py::object response = tc::request_within(py::none(), "POST", upload_url, kw,
                                                     tc::sending_deadline(kRequestTimeoutSec, body), rules);
            py::object status = tc::attr(response, "status_code");
            bool redirect = PyLong_Check(status.ptr()) && status >= py::int_(300) && status < py::int_(400);
            if (!redirect && tc::truthy(tc::attr(response, "ok"))) {
                tc::log(logger, "info", "Completed uploading model files");
                return py::make_tuple(tc::attr(info, "model_url"), own("OPResult")(py::arg("success") = true));
            }
            py::str msg(kReplyFailed);
            py::str details = py::str("Status : ") + tc::to_text(status) + py::str(" Response : ") +
                              tc::to_text(tc::attr(response, "text"));
            if (status.equal(py::int_(404))) {
                op_result = error_result(msg, details);
                tc::log(logger, "debug",
                        py::str("Model Upload status got status: ") + tc::to_text(status) + py::str(". Sleeping ") +
                            tc::to_text(wait_sec) + py::str(" secs before retry"));
                tc::lookup("time", "sleep")(wait_sec);
                continue;
            }
            tc::log(logger, "error", py::str(" msg: ") + msg + py::str(", details : ") + details);
            return py::make_tuple(py::none(), error_result(msg, details));
        }
        return py::make_tuple(py::none(), op_result);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger, "error", kUploadFailed, true);
        return py::make_tuple(py::none(), error_result(py::str(kUploadFailed), py::handle(), true));
    }
}

}  // namespace

void add_upload(tc::ClassBuilder& c) {
    c.method("upload_model_files",
             {{"host_url", tc::Str}, {"deployment_key", tc::Str}, {"token", tc::Str}, {"prefix", tc::Str},
              {"model_id", tc::Int}, {"model_name", tc::Str}, {"version", tc::Str}, {"model_dir", tc::Str}},
             upload,
             "Posts the model files of model_dir to the deployment's upload address (again after a 404, at most "
             "MODEL_UPLOAD_RETRY_COUNT times): (model URL, success) or (None, error result).");
    c.staticmethod("_create_uploading_files_dict", {{"model_dir", tc::Str}}, files_dict,
                   "Part name -> path of the model files in model_dir: model.json, then model.zip, or else "
                   "model.pkl and model.py; only those that exist.");
}

}  // namespace servingline
