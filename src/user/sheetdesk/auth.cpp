// The authorisation of a prediction step before it runs on this machine.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

// A step that needs no token, or already holds one, passes unchanged.
// Fetching a model token from the cluster region that serves the prediction
// address is not built here yet: such a step is refused with an error result.
py::object handle_auth(py::handle step) {
    py::object params = tc::attr(step, "step_params");
    py::object key = step_param("PREDICT_API_TOKEN");
    bool needs_token = equals(tc::attr(step, "step_type"), step_type("PREDICT_API")) &&
                       (!contains(params, key) || py::object(params[key]).is_none());
    py::kwargs kw;
    if (needs_token) {
        kw["error"] = true;
        kw["msg"] = py::str("No access token for the prediction step; set its PREDICT_API_TOKEN");
    } else {
        kw["success"] = true;
    }
    return py::make_tuple(step, op_result(kw));
}

}  // namespace

void add_auth(tc::ClassBuilder& c) {
    c.staticmethod("_handle_auth", {{"step", tc::Type::cls("tarvenacore.steps", "Step")}}, handle_auth,
                   "The step and a result: success when the step needs no access token or holds one.");
}

}  // namespace sheetdesk
