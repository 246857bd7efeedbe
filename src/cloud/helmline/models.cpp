// The console's model registry: model prefixes and registered models (read
// with filters or by id), model creation, versions and their publication, the
// model deployments of the cluster and model access tokens; and the
// conversions of the registry's JSON objects into ModelPrefix, ModelMeta,
// ModelMetaVersion and ModelDeployment records.
//
// Filters travel as query fields (a field only when its value is given and
// not empty); the token request carries its fields as a form body on a GET.
// A draft version is left out of a model's versions before it is converted.
#include "helmline.hpp"

namespace helmline {
namespace {

// Routes end in a slash because get_model_by_id and publish_version append the id text directly:
// 42 after the model route gives "modelhost/models/42/".
constexpr const char* kPrefixPath = "modelhost/model-prefixes/";
constexpr const char* kModelPath = "modelhost/models/";
constexpr const char* kVersionPath = "modelhost/model-versions/";
constexpr const char* kDeploymentPath = "modelhost/model-deployments/";
constexpr const char* kTokenPath = "modelhost/model-auth/";

constexpr const char* kListFailure = "Could not get model prefix list.";
constexpr const char* kCreateFailure = "Could not create model";

// Read from the client at the moment of use, so a converter replaced on the client serves the next
// conversion or error result.
py::object converter_of(py::handle self) { return tc::attr(self, "response_converter"); }

// GET `path` with `query` and convert each element of the reply array with
// the converter's `convert`: (records, OPResult), or ([], error) on a failed reply.
py::object list_of(py::handle self, const char* path, const Query& query, const char* convert, const char* failure) {
    py::list params = query.pairs();
    // An empty list becomes an empty handle, which sends no query. The handle does not own the
    // list, so `params` has to stay alive as a local until send returns.
    py::object reply = send(self, "get", api_url(self, path), py::handle(), params.empty() ? py::handle() : params);
    py::list records;
    // The failed case keeps the shape of the successful one, a list first and the OPResult second,
    // so callers such as first_of can unpack both alike.
    if (!reply_ok(reply)) return py::make_tuple(records, error_result(self, reply, failure));
    // Looked up by name once, and only for an ok reply. The names passed in must match those
    // registered in add_model_conversions. An element that cannot be converted raises out of
    // list_of: it gives neither a shortened list nor an error OPResult.
    py::object conversion = tc::attr(converter_of(self), convert);
    for (py::handle entry : tc::attr(reply, "json")()) records.append(conversion(entry));
    return py::make_tuple(records, success_result());
}

// (first element or None, result) of a (list, result) pair; None unless the
// result is a success and the list is not empty.
py::object first_of(py::handle pair) {
    auto [records, result] = tc::unpack2(pair);
    // The result is handed on unchanged, so a caller can tell the two None cases apart: (None,
    // success) means nothing matched, (None, error) means the listing failed. The list is indexed
    // only after it is known to hold something.
    bool found = tc::truthy(tc::attr(result, "success")) && tc::truthy(records);
    return py::make_tuple(found ? py::object(records[py::int_(0)]) : py::object(py::none()), result);
}

// --- reads ----------------------------------------------------------------------

py::object get_model_prefixes(py::handle self, py::handle with_write_access, py::handle prefix, py::handle prefix_key) {
    Query query;
    // The field is sent as the text "True" or not at all; False is not sent as "False". With True,
    // prefix "abc" and no key, the query holds with_write_access=True and prefix=abc.
    if (tc::truthy(with_write_access)) query.add("with_write_access", py::str("True"));
    query.add("prefix_key", prefix_key).add("prefix", prefix);
    return list_of(self, kPrefixPath, query, "convert_model_prefix_dict_to_model_prefix", kListFailure);
}

py::object get_models(py::handle self, py::handle prefix_key, py::handle prefix, py::handle model_name) {
    Query query;
    // Query drops filters that are None or empty, so a call without arguments asks for the
    // unfiltered model list.
    query.add("prefix_key", prefix_key).add("prefix", prefix).add("model_name", model_name);
    return list_of(self, kModelPath, query, "convert_model_dict_to_model_meta", kListFailure);
}

py::object get_model_by_id(py::handle self, py::handle model_id) {
    py::object id_text = tc::to_text(model_id);
    py::object reply = send(self, "get", api_url(self, py::str(kModelPath) + id_text + py::str("/")));
    if (!reply_ok(reply)) {
        // error_result takes a C string, while this message is put together at run time with the
        // id, so the converter is called directly. The `details` argument keeps its default, the
        // empty text.
        py::object msg = py::str("Could not get model. model_id ") + id_text;
        py::object result = tc::attr(converter_of(self), "get_exception_op_result")(reply, py::arg("msg") = msg);
        return py::make_tuple(py::none(), result);
    }
    // This route answers with one model object, not an array, so the body goes to the converter
    // whole.
    py::object model = tc::attr(converter_of(self), "convert_model_dict_to_model_meta")(tc::attr(reply, "json")());
    return py::make_tuple(model, success_result());
}

py::object get_model_prefix(py::handle self, py::handle prefix, py::handle prefix_key) {
    // The check runs only while assertions are enabled. With them off and both arguments None, the
    // listing goes out unfiltered and its first prefix is returned.
    if (prefix.is_none() && prefix_key.is_none() && tc::assertions_enabled()) {
        py::object msg = py::str("You must either provide prefix or prefix_key. prefix: ") + tc::to_text(prefix) +
                         py::str(" , prefix_key :") + tc::to_text(prefix_key);
        tc::raise(PyExc_AssertionError, msg);
    }
    // Called through the Python attribute, so an override of get_model_prefixes on the client is
    // honoured; it must return a (list, result) pair for first_of.
    py::object pair = tc::attr(self, "get_model_prefixes")(py::arg("with_write_access") = false,
                                                           py::arg("prefix") = prefix, py::arg("prefix_key") = prefix_key);
    // Only the record is kept. A caller that needs to know why it got None has to use
    // get_model_prefixes, which also returns the OPResult.
    return first_of(pair)[py::int_(0)];
}

py::object get_model_by_prefix_and_name(py::handle self, py::handle prefix, py::handle model_name) {
    // The test is for truth, so an empty text is refused just like None. Otherwise Query would
    // drop the empty filter and the first model of a wider listing would come back.
    tc::host_assert(tc::truthy(prefix), "prefix must not be None");
    tc::host_assert(tc::truthy(model_name), "model_name must not be None");
    return first_of(tc::attr(self, "get_models")(py::arg("prefix") = prefix, py::arg("model_name") = model_name));
}

// --- writes and tokens -------------------------------------------------------------

py::object create_model(py::handle self, py::handle name, py::handle prefix_key) {
    Form form;
    form.add("name", name).add("prefix_key", prefix_key);
    py::object reply = send(self, "post", api_url(self, kModelPath), form.pairs());
    if (!reply_ok(reply)) return py::make_tuple(py::none(), error_result(self, reply, kCreateFailure));
    py::object id;
    // A reply without "id", or one whose body is not an object, still counts as success and gives
    // None as the id. An id that is present goes through read_int: 12 and "12" both give 12, while
    // true or null raises.
    py::object model_id = reply_member(reply, "id", &id) ? read_int(id) : py::object(py::none());
    return py::make_tuple(model_id, success_result());
}

py::object create_version(py::handle self, py::handle model_id, py::handle deployment_key, py::handle version) {
    Form form;
    // The model's id travels under the name model_meta_id. A `version` of None is left out of the
    // form by Form::add, so the console receives no version field.
    form.add("model_meta_id", model_id).add("deployment_key", deployment_key).add("version", version);
    py::object reply = send(self, "post", api_url(self, kVersionPath), form.pairs());
    if (!reply_ok(reply)) return py::make_tuple(py::none(), error_result(self, reply, kCreateFailure));
    // The reply must be a full version object, since to_version raises KeyError for a missing
    // field. No draft test is made here: the new version is returned even when it is marked as a
    // draft.
    py::object record =
        tc::attr(converter_of(self), "convert_model_version_dict_to_model_version")(tc::attr(reply, "json")());
    return py::make_tuple(record, success_result());
}

py::object get_model_token(py::handle self, py::handle model_id, py::handle upload) {
    Form form;
    // Form leaves out only None, so `upload` is sent in both cases, as the text "True" or "False";
    // compare get_model_prefixes, which omits a false flag.
    form.add("model_id", model_id).add("upload", upload);
    py::object reply = send(self, "get", api_url(self, kTokenPath), form.pairs());
    if (!reply_ok(reply)) return py::make_tuple(py::none(), error_result(self, reply, "Could not get model auth token"));
    // Unlike the id in create_model, the token is required: a body that is not an object raises a
    // type error and a missing "token" raises KeyError, although the reply itself was ok.
    py::object token = item(reply_object(reply), "token");
    return py::make_tuple(token, success_result());
}

// Returns a bare OPResult, not a pair, and does not read the body of an ok reply. Version 7 is
// published at "modelhost/model-versions/7/publish/".
py::object publish_version(py::handle self, py::handle version_id) {
    py::object path = py::str(kVersionPath) + tc::to_text(version_id) + py::str("/publish/");
    py::object reply = send(self, "patch", api_url(self, path));
    if (!reply_ok(reply)) return error_result(self, reply, "Could not publish model meta version");
    return success_result();
}

py::object get_model_deployments(py::handle self) {
    return list_of(self, kDeploymentPath, Query(), "convert_model_deployment_dict_to_model_deployment",
                   "Could not get model deployment list.");
}

// --- conversions --------------------------------------------------------------------

py::object to_prefix(py::handle d) {
    // Kw holds plain handles that own nothing. The texts made inside the braces live until the end
    // of this statement, which covers kw_call; moving the braces into a variable of their own
    // would leave dangling handles.
    return kw_call(own("ModelPrefix"), {{"key", tc::to_text(item(d, "key"))}, {"prefix", tc::to_text(item(d, "prefix"))}});
}

py::object to_deployment(py::handle d) {
    return kw_call(own("ModelDeployment"), {{"key", tc::to_text(item(d, "key"))}, {"name", tc::to_text(item(d, "name"))}});
}

py::object to_version(py::handle self, py::handle d) {
    // The converted values are kept in named locals so that they outlive the handles given to
    // kw_call. A field missing from the object raises KeyError at its own line, before a record is
    // made.
    py::object version_id = read_int(item(d, "id"));
    py::object version = tc::to_text(item(d, "version"));
    // Called through `self`, so a replaced deployment conversion is used here too. The nested
    // value must be an object, as the registered argument type is a dict.
    py::object deployment =
        tc::attr(self, "convert_model_deployment_dict_to_model_deployment")(item(d, "model_deployment"));
    py::object stage = tc::to_text(item(d, "stage"));
    return kw_call(own("ModelMetaVersion"),
                   {{"version_id", version_id}, {"version", version}, {"model_deployment", deployment}, {"stage", stage}});
}

// A version object marked as a draft: "draft" whose text form lower-cases to "true".
bool is_draft(py::handle entry) {
    // The dict test comes first because has and item require a dict. JSON true becomes "True" and
    // then "true", so it matches, as does the text "TRUE"; the number 1 gives "1" and does not. An
    // entry that is not an object is no draft and goes on to the converter, which expects a dict.
    return PyDict_Check(entry.ptr()) && has(entry, "draft") &&
           tc::lower(tc::to_text(item(entry, "draft"))).equal(py::str("true"));
}

py::object to_model(py::handle self, py::handle d) {
    py::list versions;
    // A model object without "model_versions" gives a ModelMeta with an empty version list,
    // whereas a missing "id", "name" or "model_prefix" raises KeyError.
    if (has(d, "model_versions")) {
        py::object convert = tc::attr(self, "convert_model_version_dict_to_model_version");
        for (py::handle entry : item(d, "model_versions")) {
            // Drafts are dropped before conversion, so a draft that still lacks a stage or a
            // deployment cannot make the whole model fail. The remaining versions keep the order
            // of the reply.
            if (!is_draft(entry)) versions.append(convert(entry));
        }
    }
    py::object model_id = read_int(item(d, "id"));
    py::object name = tc::to_text(item(d, "name"));
    py::object prefix = tc::attr(self, "convert_model_prefix_dict_to_model_prefix")(item(d, "model_prefix"));
    return kw_call(own("ModelMeta"),
                   {{"model_id", model_id}, {"name", name}, {"model_prefix", prefix}, {"model_versions", versions}});
}

}  // namespace

// The prefix and deployment conversions are static because they need nothing but their dict; the
// model and version conversions take `self` to reach the nested ones. These names are also used as
// strings in the functions above, so a rename has to be made in both places.
void add_model_conversions(tc::ClassBuilder& c) {
    c.staticmethod("convert_model_prefix_dict_to_model_prefix", {{"model_prefix_dict", tc::Dict}}, to_prefix,
                   "The ModelPrefix of one model prefix object ('key', 'prefix').");
    c.method("convert_model_dict_to_model_meta", {{"model_dict", tc::Dict}}, to_model,
             "The ModelMeta of one model object, its draft versions left out.");
    c.method("convert_model_version_dict_to_model_version", {{"version_dict", tc::Dict}}, to_version,
             "The ModelMetaVersion of one model version object.");
    c.staticmethod("convert_model_deployment_dict_to_model_deployment", {{"model_depl_dict", tc::Dict}},
                   to_deployment, "The ModelDeployment of one model deployment object ('key', 'name').");
}

// Arguments reach the C++ functions by position, so the order in these lists must match the
// parameter order: get_models takes prefix_key before prefix, get_model_prefixes the reverse.
// Swapping two texts would still compile and would filter on the wrong field.
void add_model_operations(tc::ClassBuilder& c) {
    c.method("get_model_prefix", {tc::opt("prefix", tc::Str), tc::opt("prefix_key", tc::Str)}, get_model_prefix,
             "The first model prefix matching `prefix` and `prefix_key`, or None (a failed listing included).");
    c.method("get_model_prefixes",
             {{"with_write_access", tc::Bool, py::bool_(false)}, tc::opt("prefix", tc::Str), tc::opt("prefix_key", tc::Str)},
             get_model_prefixes, "(prefixes, OPResult): the model prefixes of the cluster matching the filters.");
    c.method("get_model_by_prefix_and_name", {{"prefix", tc::Str}, {"model_name", tc::Str}},
             get_model_by_prefix_and_name,
             "(first model of that prefix and name or None, OPResult of the model listing).");
    c.method("get_models", {tc::opt("prefix_key", tc::Str), tc::opt("prefix", tc::Str), tc::opt("model_name", tc::Str)},
             get_models, "(models, OPResult): the registered models matching the filters.");
    c.method("get_model_by_id", {{"model_id", tc::Int}}, get_model_by_id, "(model or None, OPResult): one model.");
    c.method("create_model", {{"name", tc::Str}, {"prefix_key", tc::Str}}, create_model,
             "(new model id or None, OPResult): registers a model under a model prefix.");
    c.method("create_model_meta_version",
             {{"model_id", tc::Int}, {"deployment_key", tc::Str}, tc::opt("version", tc::Str)}, create_version,
             "(ModelMetaVersion or None, OPResult): adds a version of a model for a model deployment.");
    c.method("get_model_token", {{"model_id", tc::Int}, {"upload", tc::Bool}}, get_model_token,
             "(token or None, OPResult): an access token for one model, for reading or for upload.");
    c.method("publish_model_meta_version", {{"model_meta_version_id", tc::Int}}, publish_version,
             "Publishes a model version.");
    c.method("get_model_deployments", {}, get_model_deployments,
             "(deployments, OPResult): the model deployments of the cluster.");
}

}  // namespace helmline
