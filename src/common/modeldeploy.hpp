// Deploying a folder of model files as a new published version of a model of
// the console: the one sequence behind the deploy operations of a region and
// of a process, which differ only in the console client and logger they use.
#pragma once

#include "configs.hpp"
#include "errors.hpp"
#include "fs.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace tc {

// The dictionary of a model configuration given as a dictionary, JSON text or
// the path of a JSON file (read by `loader`, the package's JsonLoader).
// Anything else, JSON that is no object included, raises ValueError "Wrong
// model config. ..."; the loader's other errors (malformed JSON, no file)
// reach the caller as they are.
inline py::object model_config_dict(py::handle value, py::handle loader) {
    return config_dict(value, loader, ConfigForms::TEXT, PyExc_ValueError,
                       "Wrong model config. Please provide a dict, json string or path to a json file");
}

// "<msg> <details>" of a result, each in its plain text form.
inline py::str deploy_result_text(py::handle result) {
    return to_text(attr(result, "msg")) + py::str(" ") + to_text(attr(result, "details"));
}

[[noreturn]] inline void deploy_step_failed(const char* lead, py::handle result) {
    raise(PyExc_SystemError, py::str(lead) + deploy_result_text(result));
}

// The refusal of a folder that holds no model file the upload sends.
inline py::str no_model_files_text(py::handle model_dir) {
    return py::str("No model files to upload in folder ") + to_text(model_dir) +
           py::str(" (expected model.json, model.zip, model.pkl or model.py).");
}

// Through the console `client`: finds the model `prefix`/`model_name` (or
// registers it under the prefix), creates a version for `deployment_key`,
// uploads `model_dir` (None: the current folder) with a new
// `host_client_cls()` and publishes the version; then logs the model's
// metadata address on `logger`. SystemError naming the step that failed.
// The folder is a local path of the user's (a leading "~" the home folder,
// as expand_home reads it), and its files are checked before the console is
// asked for anything: a folder without a model file the upload would send
// registers no model and no version.
inline void deploy_model_version(py::handle client, py::handle host_client_cls, py::handle deployment_key,
                                 py::handle prefix, py::handle model_name, py::handle model_dir_in,
                                 py::handle logger) {
    py::object model_dir = model_dir_in.is_none() ? lookup("os", "getcwd")() : expand_home(model_dir_in);
    bool any_file = false;
    py::object files = host_client_cls().attr("_create_uploading_files_dict")(model_dir);
    for (py::handle key : files) any_file = any_file || is_regular_file(files[key]);
    if (!any_file) raise(PyExc_SystemError, py::str("Could not upload model files. \n") + no_model_files_text(model_dir));
    auto [model, found] = unpack2(
        client.attr("get_model_by_prefix_and_name")(py::arg("prefix") = prefix, py::arg("model_name") = model_name));
    py::object model_id;
    if (truthy(attr(found, "success")) && !model.is_none()) {
        model_id = attr(model, "model_id");
    } else {
        py::object prefix_record = client.attr("get_model_prefix")(py::arg("prefix") = prefix);
        if (prefix_record.is_none()) {
            raise(PyExc_SystemError,
                  py::str("Could not upload model files \nModelPrefix not found with prefix : ") + to_text(prefix));
        }
        py::object prefix_key = attr(prefix_record, "key");
        auto [new_id, created] =
            unpack2(client.attr("create_model")(py::arg("name") = model_name, py::arg("prefix_key") = prefix_key));
        if (!truthy(attr(created, "success")) || new_id.is_none()) {
            raise(PyExc_SystemError, py::str("Could not upload model files \nCouldn't create model with prefix_key : ") +
                                         to_text(prefix_key) + py::str(" \n") + deploy_result_text(created));
        }
        model_id = new_id;
    }
    auto [version, versioned] = unpack2(client.attr("create_model_meta_version")(
        py::arg("model_id") = model_id, py::arg("deployment_key") = deployment_key));
    if (version.is_none() || !truthy(attr(versioned, "success"))) {
        deploy_step_failed("Could not create model version for model upload. \n", versioned);
    }
    auto [token, tokened] = unpack2(client.attr("get_model_token")(model_id, py::arg("upload") = true));
    if (token.is_none() || !truthy(attr(tokened, "success"))) {
        deploy_step_failed("Could not get token for model upload. \n", tokened);
    }
    py::object console_url = attr(attr(attr(client, "region"), "k8s_config"), "host_url");
    auto [model_url, uploaded] = unpack2(host_client_cls().attr("upload_model_files")(
        py::arg("host_url") = console_url, py::arg("deployment_key") = deployment_key, py::arg("token") = token,
        py::arg("prefix") = prefix, py::arg("model_id") = model_id, py::arg("model_name") = model_name,
        py::arg("version") = attr(version, "version"), py::arg("model_dir") = model_dir));
    if (!truthy(attr(uploaded, "success"))) deploy_step_failed("Could not upload model files. \n", uploaded);
    py::object published = client.attr("publish_model_meta_version")(attr(version, "id"));
    if (!truthy(attr(published, "success"))) {
        deploy_step_failed("Could not publish model as new version. \n", published);
    }
    log(logger, "info", py::str("Model metadata URL: ") + to_text(model_url));
}

}  // namespace tc
