// Prediction steps: a prediction column from a model served by a model host
// (with a session token of the region when no token is given) or from a
// model the worker loads itself, and the session token on its own.
#include "taskwarden.hpp"

namespace taskwarden {
namespace {

// Looks up a StepParam member by name. The members serve as the keys of the parameter dictionaries
// below, so a misspelt name shows up when the step is built and not at compile time.
py::object step_param(const char* member) { return tc::attr(name("StepParam"), member); }

// The handle contributes nothing but its worker's region. The token is returned as received, and
// predict tests it before use.
py::object session_token(py::handle self, py::handle api_url, py::handle for_upload) {
    py::object region = tc::attr(tc::attr(self, "worker"), "region");
    return region.attr("get_model_api_session_token")(py::arg("api_url") = api_url, py::arg("for_upload") = for_upload);
}

// "not empty" in the sense of a truth test; a number given as 0 is left out too.
bool predict_given(py::handle v) { return !v.is_none() && tc::truthy(v); }

// Builds a PREDICT_API step and passes it to run_step. A missing address or token is logged as an
// error and ends the call without an exception, so no step is run or recorded in those cases. A
// failure of the step itself does raise, from run_step.
void predict(py::handle self, py::handle api_url, py::handle api_token_in, py::handle column_names,
             py::handle new_column_name, py::handle ground_truth_col, py::handle model_id, py::handle batch_size,
             py::handle compression_algo) {
    py::object logger = tc::attr(self, "logger");
    if (!tc::truthy(api_url)) {
        tc::log(logger, "error", "Please enter api_url.");
        return;
    }
    // An owning copy of the handle, because the variable may be given a newly fetched token below
    // and has to keep that object alive.
    py::object api_token = py::reinterpret_borrow<py::object>(api_token_in);
    if (!predict_given(api_token)) {
        // Called through the handle, so an override takes effect. Only the address is passed,
        // which leaves for_upload at its registered default of false.
        api_token = self.attr("get_model_api_session_token")(api_url);
        if (!predict_given(api_token)) {
            tc::log(logger, "error",
                    "No model API session token obtained, please try again or request a regular model API token");
            return;
        }
    }
    py::dict params;
    // The address and the token are the two entries that are always present. The optional ones are
    // added when given, so that the step can tell a parameter left out from one that was set.
    params[step_param("PREDICT_API_URL")] = api_url;
    params[step_param("PREDICT_API_TOKEN")] = api_token;
    if (predict_given(column_names)) params[step_param("COLUMN_LIST")] = column_names;
    if (predict_given(new_column_name)) params[step_param("NEW_COLUMN_NAME")] = new_column_name;
    if (predict_given(ground_truth_col)) params[step_param("PREDICT_API_GROUND_TRUTH_COL")] = ground_truth_col;
    if (predict_given(model_id)) params[step_param("PREDICT_API_MODEL_ID")] = model_id;
    if (predict_given(batch_size)) params[step_param("PREDICT_API_BATCH_SIZE")] = batch_size;
    // Tested for None alone, unlike the parameters above: an empty string or other false value
    // given by the caller is still passed on.
    if (!compression_algo.is_none()) params[step_param("COMPRESSION_ALGO")] = compression_algo;
    py::object step = name("Step")(tc::attr(name("StepType"), "PREDICT_API"), params);
    // Run without record_step, so the default applies and a successful prediction joins the
    // recorded steps, where run_recorded_steps can replay it.
    self.attr("run_step")(step);
}

// Builds a NODE_PREDICT step from whichever arguments are not None. No combination is demanded
// here, so a call without a model source still sends the step and leaves the judgement to the code
// that runs it.
void predict_with_offline_model(py::handle self, py::handle column_names, py::handle new_column_name,
                                py::handle future_horizon, py::handle mlflow_model_uri, py::handle model_conf_path,
                                py::handle model_conf, py::handle problem_type) {
    py::dict params;
    // Pairs each StepParam name with its argument. The handles are borrowed, which is enough
    // because the arguments outlive this call; the dictionary takes its own references.
    const std::pair<const char*, py::handle> entries[] = {
        {"COLUMN_LIST", column_names},         {"NEW_COLUMN_NAME", new_column_name},
        {"MODEL_FORECAST_HORIZON", future_horizon}, {"NODE_MODEL_MLFLOW_MODEL_URI", mlflow_model_uri},
        {"MODEL_CONF_FILE", model_conf_path},  {"MODEL_CONF", model_conf},
        {"MODEL_PROBLEM_TYPE", problem_type},
    };
    for (const auto& [key, value] : entries) {
        // Unlike in predict, false values are kept: a future_horizon of 0 or an empty list goes
        // into the step, and None alone means left out.
        if (!value.is_none()) params[step_param(key)] = value;
    }
    py::object step = name("Step")(tc::attr(name("StepType"), "NODE_PREDICT"), params);
    self.attr("run_step")(step);
}

}  // namespace

void add_predict_ops(tc::ClassBuilder& c) {
    c.method("predict",
             {{"api_url", tc::Str}, tc::opt("api_token"), tc::opt("column_names"), tc::opt("new_column_name"),
              tc::opt("ground_truth_col"), tc::opt("model_id"), tc::opt("batch_size"), tc::opt("compression_algo")},
             predict,
             "Adds a prediction column from the model served at `api_url`: the worker sends the rows in batches "
             "to its prediction API. Without `api_token` a session token is obtained from the region.");
    c.method("predict_with_offline_model",
             {tc::opt("column_names", tc::List), tc::opt("new_column_name", tc::Str), tc::opt("future_horizon", tc::Int),
              tc::opt("mlflow_model_uri", tc::Str), tc::opt("model_conf_path", tc::Str), tc::opt("model_conf", tc::Str),
              tc::opt("problem_type", tc::Str)},
             predict_with_offline_model,
             "Adds a prediction column from a model that the worker loads itself (a model-tracking URI or a "
             "model configuration).");
    // The default for for_upload matters inside this file too, because predict calls this method
    // with the address alone.
    c.method("get_model_api_session_token", {{"api_url", tc::Str}, {"for_upload", py::bool_(false)}}, session_token,
             "A session token of the prediction API at `api_url` (for uploading with `for_upload`), asked of the "
             "region of the handle's worker; None when the console refuses.");
}

}  // namespace taskwarden
