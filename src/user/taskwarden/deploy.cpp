// Deployments from a process: a model folder as a new published version on
// a model host of the cluster, and workflow files to a workflow service.
#include "taskwarden.hpp"

namespace taskwarden {
namespace {

py::object deploy_console(py::handle self, py::handle host_url, py::handle token) {
    return self.attr("get_console_client")(py::arg("host_url") = host_url, py::arg("refresh_token") = token);
}

void deploy_model(py::handle self, py::handle deployment_key, py::handle prefix, py::handle model_name,
                  py::handle model_dir_in, py::handle host_url, py::handle auth_token) {
    py::object model_dir = py::reinterpret_borrow<py::object>(model_dir_in);
    if (model_dir.is_none()) model_dir = tc::lookup("os", "getcwd")();
    py::object client = deploy_console(self, host_url, auth_token);
    auto [model, found] = tc::unpack2(
        client.attr("get_model_by_prefix_and_name")(py::arg("prefix") = prefix, py::arg("model_name") = model_name));
    py::object model_id;
    if (tc::truthy(tc::attr(found, "success")) && !model.is_none()) {
        model_id = tc::attr(model, "model_id");
    } else {
        py::object prefix_record = client.attr("get_model_prefix")(py::arg("prefix") = prefix);
        if (prefix_record.is_none()) {
            tc::raise(PyExc_SystemError,
                      join_text({py::str("Could not upload model files \nModelPrefix not found with prefix : "),
                                 py::reinterpret_borrow<py::object>(prefix)}));
        }
        py::object prefix_key = tc::attr(prefix_record, "key");
        auto [new_id, created] =
            tc::unpack2(client.attr("create_model")(py::arg("name") = model_name, py::arg("prefix_key") = prefix_key));
        if (!tc::truthy(tc::attr(created, "success")) || new_id.is_none()) {
            tc::raise(PyExc_SystemError,
                      join_text({py::str("Could not upload model files \nCouldn't create model with prefix_key : "),
                                 prefix_key, py::str(" \n"), msg_and_details(created)}));
        }
        model_id = new_id;
    }
    auto [version, versioned] = tc::unpack2(client.attr("create_model_meta_version")(
        py::arg("model_id") = model_id, py::arg("deployment_key") = deployment_key));
    if (version.is_none() || !tc::truthy(tc::attr(versioned, "success"))) {
        raise_failed("Could not create model version for model upload. \n", versioned);
    }
    auto [token, tokened] = tc::unpack2(client.attr("get_model_token")(model_id, py::arg("upload") = true));
    if (token.is_none() || !tc::truthy(tc::attr(tokened, "success"))) {
        raise_failed("Could not get token for model upload. \n", tokened);
    }
    py::object console_url = tc::attr(tc::attr(tc::attr(client, "region"), "k8s_config"), "host_url");
    auto [model_url, uploaded] = tc::unpack2(name("ModelHostClient")().attr("upload_model_files")(
        py::arg("host_url") = console_url, py::arg("deployment_key") = deployment_key, py::arg("token") = token,
        py::arg("prefix") = prefix, py::arg("model_id") = model_id, py::arg("model_name") = model_name,
        py::arg("version") = tc::attr(version, "version"), py::arg("model_dir") = model_dir));
    if (!tc::truthy(tc::attr(uploaded, "success"))) raise_failed("Could not upload model files. \n", uploaded);
    py::object published = client.attr("publish_model_meta_version")(tc::attr(version, "id"));
    if (!tc::truthy(tc::attr(published, "success"))) {
        raise_failed("Could not publish model as new version. \n", published);
    }
    tc::log(tc::attr(self, "logger"), "info", join_text({py::str("Model metadata URL: "), model_url}));
}

void deploy_workflow(py::handle self, py::handle service_key, py::handle workflow_key, py::handle files_dir_in,
                     py::handle host_url, py::handle refresh_token) {
    py::object files_dir = py::reinterpret_borrow<py::object>(files_dir_in);
    if (files_dir.is_none() || !tc::truthy(files_dir)) files_dir = tc::lookup("os", "getcwd")();
    py::object client = deploy_console(self, host_url, refresh_token);
    py::object region = tc::attr(client, "region");
    py::object username = tc::attr(region, "username");
    if (username.is_none() || !tc::truthy(username)) username = py::str("tarvena_ai");
    py::object mgr = tc::attr(name("WorkflowDeployMgrFactory"), "create_with_region")(region);
    py::object result = mgr.attr("deploy_workflow")(
        py::arg("workflow_service_key") = service_key,
        py::arg("destination_dir_path") = join_text({username, py::str("/"), py::reinterpret_borrow<py::object>(workflow_key)}),
        py::arg("files_dir_path") = files_dir);
    if (!tc::truthy(tc::attr(result, "success"))) raise_failed("Could not deploy workflow files. \n", result);
    tc::log(tc::attr(self, "logger"), "info", "Deploy workflow files finished.");
}

}  // namespace

void add_deploy_ops(tc::ClassBuilder& c) {
    c.method("deploy_model",
             {{"deployment_key", tc::Str}, {"prefix", tc::Str}, {"model_name", tc::Str}, tc::opt("model_dir", tc::Str),
              tc::opt("host_url", tc::Str), tc::opt("auth_token", tc::Str)},
             deploy_model,
             "Deploys the model files of `model_dir` (default: the current folder) as a new published version of "
             "`prefix`/`model_name` for a model deployment of the cluster, registering the model when it is new. "
             "SystemError naming the failed step.");
    c.method("deploy_workflow",
             {{"workflow_service_key", tc::Str}, {"workflow_key", tc::Str}, tc::opt("workflow_files_dir_path", tc::Str),
              tc::opt("host_url", tc::Str), tc::opt("refresh_token", tc::Str)},
             deploy_workflow,
             "Pushes the files of a local folder (default: the current folder) to the git repository of a "
             "workflow service, under <user name>/<workflow_key>. SystemError when the deployment fails.");
}

}  // namespace taskwarden
