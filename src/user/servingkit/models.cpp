// models: a static facade. Deployment and tokens go to the current region
// (looked up afresh on every call); the signature operations call each other
// through the facade, so a member replaced at run time is seen by the others.
#include "servingkit.hpp"

#include "modeldeploy.hpp"

namespace servingkit {

// Offers model hosting helpers as static methods of one Python class. Deployment and token
// requests are forwarded to the current region and fail with ConnectionError when there is none.
// The signature calls form a chain: create_model_config asks for the JSON text, which asks for the
// signature, which asks for the type of each column. Each link is fetched from the facade by name,
// and the module itself keeps no state between calls.
py::object own(const char* name) { return tc::lookup(kModule, name); }

namespace {

// Lets every operation accept surplus positional and keyword arguments. They arrive in the unnamed
// trailing Args parameter of the handlers and are dropped, so a misspelled optional keyword raises
// no error.
constexpr unsigned kExtras = tc::VAR_ARGS | tc::VAR_KW;

py::object facade() { return own("models"); }

py::object current_region() {
    py::object region = tc::attr(own("regions"), "current_region")();
    if (region.is_none()) tc::raise(PyExc_ConnectionError, "Could not connect to current region");
    return region;
}

// Forwards the four named arguments by keyword, so the region's method must keep these parameter
// names. Its result is discarded and the Python caller gets None.
void deploy(py::handle deployment_key, py::handle prefix, py::handle model_name, py::handle model_dir,
            const tc::Args&) {
    current_region().attr("deploy_model")(py::arg("deployment_key") = deployment_key, py::arg("prefix") = prefix,
                                          py::arg("model_name") = model_name, py::arg("model_dir") = model_dir);
}

py::object get_session_token(py::handle api_url, py::handle for_upload, const tc::Args&) {
    return current_region().attr("get_model_api_session_token")(py::arg("api_url") = api_url,
                                                                 py::arg("for_upload") = for_upload);
}

// The input is first brought to dictionary form with the help of JsonLoader; ModelConfig.load then
// sees one form whatever the caller passed.
py::object load_config(py::handle model_config, const tc::Args&) {
    return own("ModelConfig").attr("load")(tc::model_config_dict(model_config, own("JsonLoader")));
}

// Decides by the text of the dtype, not by the values in the column.
py::object mlflow_data_type(py::handle df, py::handle col_name, const tc::Args&) {
    py::object data_type = tc::lookup("mlflow.types", "DataType");
    py::str dtype = tc::to_text(tc::attr(df[col_name], "dtype"));
    struct Prefix {
        const char* text;
        const char* member;
    };
    // The first matching prefix wins and the width is ignored: "float32" and "float64" both give
    // double, "int8" gives long, "datetime64[ns]" gives datetime. A dtype matching none of them,
    // such as "object", ends as string.
    for (const Prefix& p : {Prefix{"float", "double"}, Prefix{"int", "long"}, Prefix{"bool", "boolean"},
                            Prefix{"date", "datetime"}}) {
        if (tc::truthy(dtype.attr("startswith")(p.text))) return tc::attr(data_type, p.member);
    }
    return tc::attr(data_type, "string");
}

// With columns a, b, y and target y, the inputs are a and b and the output is y. Without a target,
// all three are inputs and the output schema is None.
py::object model_signature(py::handle df, py::handle target, const tc::Args&) {
    py::object signature_cls = tc::lookup("mlflow.models.signature", "ModelSignature");
    py::object schema_cls = tc::lookup("mlflow.types.schema", "Schema");
    py::object col_spec = tc::lookup("mlflow.types.schema", "ColSpec");
    // Fetched once per call, so one signature uses the same type function for all its columns.
    py::object type_of = tc::attr(facade(), "get_mlflow_data_type");
    // Tested for truth, so an empty string counts as no target, just like None.
    bool has_target = tc::truthy(target);
    py::list inputs;
    for (py::handle name : tc::attr(tc::attr(df, "columns"), "to_list")()) {
        if (has_target && name.equal(target)) continue;
        inputs.append(col_spec(type_of(df, name), name));
    }
    // A frame whose only column is the target leaves no inputs; the schema is then None, not an
    // empty Schema.
    py::object input_schema = py::len(inputs) > 0 ? schema_cls(inputs) : py::none();
    py::object output_schema = py::none();
    if (has_target) {
        py::list outputs;
        // The target is not checked against the column list. A name the frame lacks fails when its
        // dtype is looked up in get_mlflow_data_type.
        outputs.append(col_spec(type_of(df, target), target));
        output_schema = schema_cls(outputs);
    }
    // Both are None only when there is no target and the frame has no columns, since a target
    // always produces an output schema.
    if (input_schema.is_none() && output_schema.is_none()) {
        tc::raise(PyExc_AttributeError,
                  "No input or output schema was generated for model signature. Please make sure you provided a "
                  "valid Pandas dataframe");
    }
    return signature_cls(py::arg("inputs") = input_schema, py::arg("outputs") = output_schema);
}

// ModelSignature is turned into a dictionary first because the JSON writer needs plain data.
py::object model_signature_json(py::handle df, py::handle target, const tc::Args&) {
    py::object signature = tc::attr(facade(), "get_model_signature")(df, target);
    return tc::json_dumps(signature.attr("to_dict")());
}

// The frame serves only to derive the signature and is not handed to ModelConfig. The target is
// used twice, to split inputs from output and as a field of the configuration.
py::object create_model_config(py::handle df, py::handle target, py::handle model_name, py::handle problem_type,
                               py::handle version_name, py::handle final_model, py::handle score, const tc::Args&) {
    // Made before the configuration, so a frame that yields no signature raises before any
    // ModelConfig exists.
    py::object signature = tc::attr(facade(), "get_model_signature_json")(py::arg("df") = df, py::arg("target") = target);
    return own("ModelConfig")(py::arg("model_name") = model_name, py::arg("problem_type") = problem_type,
                              py::arg("version_name") = version_name, py::arg("final_model") = final_model,
                              py::arg("score") = score, py::arg("target") = target,
                              py::arg("model_signature_json") = signature);
}

}  // namespace

void register_models(py::module_& m) {
    tc::ClassBuilder c(m, "models");
    c.doc("Convenience class for model hosting: deploy models and get model API session tokens on the current "
          "region, load model configurations, build MLflow model signatures.");
    // Read once at registration, so the module must have imported ModelConfig before
    // register_models runs. The operations look the name up again at each call, so replacing it in
    // the module affects them but not this attribute.
    c.attr("ModelConfig", own("ModelConfig"));
    tc::make_facade(c);
    c.staticmethod("deploy", {{"deployment_key", tc::Str}, {"prefix", tc::Str}, {"model_name", tc::Str},
                              tc::opt("model_dir")},
                   deploy,
                   "Deploys the model files of a folder to the current region.\n"
                   ":param deployment_key: Deployment key, as defined by your admin\n"
                   ":param prefix: Model prefix\n"
                   ":param model_name: Model name\n"
                   ":param model_dir: Model files directory, or None for current dir",
                   kExtras);
    c.staticmethod("get_session_token", {{"api_url", tc::Str}, {"for_upload", py::bool_(false)}}, get_session_token,
                   "A model API session token of the current region for the model served at api_url (for_upload: "
                   "a token for uploading a model version, which needs admin rights), or None.",
                   kExtras);
    c.staticmethod("load_config", {"model_config"}, load_config,
                   "The ModelConfig of a dictionary, JSON text or the path of a JSON file.", kExtras);
    c.staticmethod("get_mlflow_data_type", {"df", {"col_name", tc::Str}}, mlflow_data_type,
                   "The MLflow DataType of a frame column (by its dtype).", kExtras);
    c.staticmethod("get_model_signature", {"df", tc::opt("target")}, model_signature,
                   "The MLflow ModelSignature of a frame: every column but the target as inputs, the target as "
                   "output.",
                   kExtras);
    c.staticmethod("get_model_signature_json", {"df", tc::opt("target")}, model_signature_json,
                   "The JSON text of the frame's MLflow model signature.", kExtras);
    c.staticmethod("create_model_config",
                   {"df", tc::opt("target"), tc::opt("model_name"), tc::opt("problem_type"), tc::opt("version_name"),
                    tc::opt("final_model"), tc::opt("score")},
                   create_model_config, "A new ModelConfig with the frame's signature.", kExtras);
    c.build();
}

}  // namespace servingkit
