// Step: one recorded data-preparation operation and its saved form.
//
// The saved form is the step's own field dictionary: exactly "step_type",
// "step_params" and "run_on_node", in that order. In JSON the kind and the
// parameter keys are their names; reading back turns the kind into a member
// through StepType.from_value and keeps the parameters as read (text keys find
// the same entries as the members).
#include "steps.hpp"

namespace steps {
namespace {

void init(py::handle self, py::handle step_type, py::handle step_params, py::handle run_on_node) {
    tc::attr(self, "__dict__");  // fields live in the instance dictionary, in this order
    self.attr("step_type") = step_type;
    self.attr("step_params") = step_params.is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(step_params);
    self.attr("run_on_node") = run_on_node;
    if (!tc::attr(self, "step_type").is_none()) self.attr("validate_step")();
}

py::object create_from_dict(py::handle step_dict) {
    py::object step = module_class("Step")();
    py::object reader = tc::lookup("tarvenacore.basekinds", "TrvDeserializer").attr("deserialize");
    reader(step, step_dict, "step_type", py::arg("enum_class") = module_class("StepType"));
    reader(step, step_dict, "step_params");
    reader(step, step_dict, "run_on_node");
    step.attr("validate_step")();
    return step;
}

// True for every kind whose text form begins with "NODE_", which then also
// marks the step itself; otherwise what run_on_node says.
py::object will_run_on_node(py::handle self) {
    py::str kind = tc::to_text(tc::attr(self, "step_type"));
    if (tc::truthy(kind.attr("startswith")("NODE_"))) self.attr("run_on_node") = py::bool_(true);
    return py::bool_(tc::truthy(tc::attr(self, "run_on_node")));
}

}  // namespace

void register_step(py::module_& m) {
    tc::ClassBuilder c(m, "Step");
    c.doc("One recorded data-preparation operation: its kind, its parameters and whether it must run on a worker.");
    c.init({tc::opt("step_type"), tc::opt("step_params", tc::Dict), tc::opt("run_on_node")},
           [](py::handle self, py::handle step_type, py::handle step_params, py::handle run_on_node, const tc::Args&) {
               init(self, step_type, step_params, run_on_node);
           },
           "A step of `step_type` with `step_params` (held as given, or a new empty dictionary); "
           "validated when a kind is given. Further arguments are ignored.",
           tc::VAR_ARGS | tc::VAR_KW);
    c.staticmethod("create_from_dict", {{"step_dict", tc::Dict}}, create_from_dict,
                   "Rebuilds a validated step from its saved dictionary form.");
    c.property("will_run_on_node", will_run_on_node, nullptr,
               "Whether the step must run on a worker: always for the worker-only kinds (NODE_...), "
               "which are then marked so, otherwise as run_on_node says.");
    c.method("validate_step", {}, [](py::handle self) { validate_step(self); },
             "Checks that the step carries the parameter keys its kind needs; raises AssertionError "
             "naming the broken rule, AttributeError for a kind without rules.");
    c.staticmethod("remove_code_comments", {{"code", tc::Str}}, remove_code_comments,
                   "The code without line comments and indentation, every kept line ending in a line feed.");
    c.method("get_conn_conf", {}, get_conn_conf,
             "The connection settings of a load, save or join step (inline or from a JSON file), or None.");
    c.method("get_model_conf", {}, get_model_conf,
             "The model settings of a model-building step (inline or from a JSON file), or None.");
    c.staticmethod("get_developer_friendly_type", {{"data_type", tc::Str}}, get_developer_friendly_type,
                   "The type name used in code for a column type name shown to users.");
    c.staticmethod("rename_col_for_spark", {"col_name"}, rename_col_for_spark,
                   "The Spark form of a header-less column name (\"Unnamed: 3\" becomes \"_c3\").");
    add_friendly_name(c);
    c.build();
}

}  // namespace steps
