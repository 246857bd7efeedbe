// Worker sizes and worker images: the two catalogues of a console, listed
// with one GET each and converted entry by entry into CloudInstanceTypeDef
// and InstanceTemplate records, in the console's order. One bad entry fails
// the whole listing (no partial catalogue).
#include "helmline.hpp"

namespace helmline {
namespace {

// Fetches a catalogue from the console and turns its JSON entries into Python records. The listing
// methods go through list_catalogue, which sends the request, looks the converter up by name on
// the client and pairs the records with a result object. The converters are also registered as
// static methods, so they can be called without a request. A refused reply gives an empty list and
// an error result, while a malformed entry raises an exception.
constexpr long kOrderAbsent = -1000000;

// A flag of a size entry: JSON true, or a text that lower-cases to "true".
bool flag_of(py::dict entry, const char* key) {
    // A missing key means false, so the console may leave a flag out.
    if (!entry.contains(key)) return false;
    return tc::lower(tc::to_text(entry[py::str(key)])).equal(py::str("true"));
}

// The keys name, cpu_cores and memory_gb are required, and a missing one raises KeyError. Without
// gpus the record gets 0.0 GPU cores.
py::object size_to_type(py::handle d) {
    py::dict entry = py::reinterpret_borrow<py::dict>(d);
    py::object gpus = py::float_(0.0);
    if (entry.contains("gpus")) {
        py::object value = entry[py::str("gpus")];
        // numbers only: a text of digits is refused like any other value
        if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())) {
            tc::raise(PyExc_TypeError, "gpus must be a number, got " +
                                           std::string(Py_TYPE(value.ptr())->tp_name));
        }
        // Returns a new reference, hence the steal below. It is null when the conversion fails,
        // for example for an integer too large for a double.
        PyObject* number = PyNumber_Float(value.ptr());
        if (!number) throw py::error_already_set();
        gpus = py::reinterpret_steal<py::object>(number);
    }
    bool is_default = flag_of(entry, "default");
    bool distributed = flag_of(entry, "distributed");
    // Python's own float also takes text, so a cpu_cores of "4" becomes 4.0, whereas gpus above
    // must already be a number.
    py::object to_float = tc::lookup("builtins", "float");
    py::object name = entry[py::str("name")];
    py::object cpu = to_float(entry[py::str("cpu_cores")]);
    py::object memory = to_float(entry[py::str("memory_gb")]);
    // The console entry has no say in cloud, power, discount or the network fields, which get
    // fixed values. Both lists are created anew for each record, so records do not share them.
    return own("CloudInstanceTypeDef")(
        py::arg("cloud") = py::str("k8s"), py::arg("instance_type") = name, py::arg("power") = 0.0,
        py::arg("cpu_cores") = cpu, py::arg("memory_gb") = memory, py::arg("gpu_cores") = gpus,
        py::arg("local_ssd") = py::none(), py::arg("network") = py::none(), py::arg("instance_family_list") = py::list(),
        py::arg("available_regions") = py::list(), py::arg("discount") = 0.0, py::arg("default") = is_default,
        py::arg("distributed") = distributed);
}

py::object image_to_template(py::handle d, py::handle region) {
    py::dict entry = py::reinterpret_borrow<py::dict>(d);
    py::object script = py::str("");
    // An absent, null or empty script leaves the empty text. Otherwise the base64 text is decoded
    // to bytes and then read as UTF-8, so "ZWNobw==" becomes "echo"; bad base64 or bad UTF-8
    // raises.
    if (entry.contains("startup_script_b64") && tc::truthy(entry[py::str("startup_script_b64")])) {
        py::object raw = tc::lookup("base64", "b64decode")(entry[py::str("startup_script_b64")]);
        script = tc::attr(raw, "decode")(py::str("utf-8"));
    }
    // Only a missing key gets kOrderAbsent, which sorts before ordinary orders in an ascending
    // sort. A JSON null is passed on as None.
    py::object order = entry.contains("order") ? py::object(entry[py::str("order")]) : py::object(py::int_(kOrderAbsent));
    py::object url = tc::to_text(entry[py::str("url")]);
    // The GPU mark is read from the image address, which is also the record's id:
    // "repo/worker-gpu:1" counts as a GPU image, "repo/worker:1" does not.
    bool is_gpu = url.contains("-gpu");
    py::object name = tc::to_text(entry[py::str("version")]);
    py::object version = entry[py::str("version")];
    py::object min_app = entry[py::str("min_app_version")];
    py::object rec_app = entry[py::str("rec_app_version")];
    // created_date is the moment of this conversion, so listing the same image twice gives
    // different values.
    return own("InstanceTemplate")(
        py::arg("instance_template_id") = url, py::arg("region") = region, py::arg("name") = name,
        py::arg("product_pay_type") = tc::attr(own("InstanceTemplatePayType"), "DEV"),
        py::arg("created_date") = tc::attr(own("datetime"), "now")(), py::arg("is_gpu") = is_gpu,
        py::arg("version") = version, py::arg("min_app_version") = min_app, py::arg("rec_app_version") = rec_app,
        py::arg("startup_script") = script, py::arg("order") = order);
}

// GET one catalogue and convert each entry with the converter's `convert`
// (given the client's region too when `with_region`).
py::object list_catalogue(py::handle self, const char* path, const char* convert, bool with_region,
                          const char* failure) {
    py::object reply = send(self, "get", api_url(self, path));
    py::list records;
    // The body is parsed only after this check, so an error reply need not contain JSON.
    if (!reply_ok(reply)) return py::make_tuple(records, error_result(self, reply, failure));
    py::object conversion = tc::attr(tc::attr(self, "response_converter"), convert);
    py::object region = tc::attr(self, "region");
    py::object body = tc::attr(reply, "json")();
    for (py::handle entry : body) records.append(with_region ? conversion(entry, region) : conversion(entry));
    return py::make_tuple(records, success_result());
}

}  // namespace

// add_catalogue_operations passes these method names as text, so a rename must be made in both
// places.
void add_catalogue_conversions(tc::ClassBuilder& c) {
    c.staticmethod("convert_worker_node_type_dict_to_instance_type", {{"wn_type_dict", tc::Dict}}, size_to_type,
                   "The CloudInstanceTypeDef of one worker size entry.");
    c.staticmethod("convert_worker_node_template_dict_to_instance_template",
                   {{"wn_template_dict", tc::Dict}, "region"}, image_to_template,
                   "The InstanceTemplate of one worker image entry, in `region`.");
}

// The flag after the converter's name must fit its parameters: true for the image converter, which
// takes the region as its second argument, and false for the size converter.
void add_catalogue_operations(tc::ClassBuilder& c) {
    c.method("list_instance_types", {},
             [](py::handle self) {
                 return list_catalogue(self, "workernode/workernodetype/",
                                       "convert_worker_node_type_dict_to_instance_type", false,
                                       "Could not get Worker types.");
             },
             "(sizes, OPResult): the worker sizes of the console as CloudInstanceTypeDef records.");
    c.method("list_instance_templates", {},
             [](py::handle self) {
                 return list_catalogue(self, "workernode/workernodetemplate/",
                                       "convert_worker_node_template_dict_to_instance_template", true,
                                       "Could not get current available Worker versions. ");
             },
             "(images, OPResult): the worker images of the console as InstanceTemplate records.");
}

}  // namespace helmline
