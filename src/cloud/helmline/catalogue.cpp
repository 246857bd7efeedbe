// Worker sizes and worker images: the two catalogues of a console, listed
// with one GET each and converted entry by entry into CloudInstanceTypeDef
// and InstanceTemplate records, in the console's order. One bad entry fails
// the whole listing (no partial catalogue).
#include "helmline.hpp"

namespace helmline {
namespace {

// Order given to an image entry that has no "order" key. An entry whose "order" is null does have
// the key, so it keeps None instead of this number.
constexpr long kOrderAbsent = -1000000;

// A flag of a size entry: JSON true, or a text that lower-cases to "true".
bool flag_of(py::handle entry, const char* key) {
    // A missing flag counts as false, so a size entry may leave out "default" or "distributed"
    // without failing the listing.
    if (!has(entry, key)) return false;
    // JSON true arrives as Python True, whose text "True" lower-cases to "true". The text "TRUE"
    // matches as well, while the number 1 gives "1" and counts as false.
    return tc::lower(tc::to_text(item(entry, key))).equal(py::str("true"));
}

// float(value): numbers and texts holding a decimal number.
py::object to_float(py::handle value) {
    // PyNumber_Float returns a new reference, which the steal below takes over, or null with the
    // Python error set. "2.5" gives 2.5, while None or a text such as "many" raises.
    PyObject* number = PyNumber_Float(value.ptr());
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

// Needs "name", "cpu_cores" and "memory_gb": item raises KeyError when one is missing, and that
// error leaves list_catalogue too. The GPU count and both flags may be absent.
py::object size_to_type(py::handle entry) {
    py::object gpus = py::float_(0.0);
    if (has(entry, "gpus")) {
        py::object value = item(entry, "gpus");
        // numbers only: a text of digits is refused like any other value
        if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())) {
            tc::raise(PyExc_TypeError, "gpus must be a number, got " +
                                           std::string(Py_TYPE(value.ptr())->tp_name));
        }
        // Python's bool is a subclass of int, so JSON true passes the check above and becomes 1.0.
        // A null is refused there, because the 0.0 default serves entries without the key.
        gpus = to_float(value);
    }
    py::bool_ is_default(flag_of(entry, "default"));
    py::bool_ distributed(flag_of(entry, "distributed"));
    py::object name = item(entry, "name");
    // Unlike "gpus", the cores and the memory may come as texts: "4" and 4 both give 4.0.
    py::object cpu = to_float(item(entry, "cpu_cores"));
    py::object memory = to_float(item(entry, "memory_gb"));
    py::float_ zero(0.0);
    // Thirteen keywords, within the 16 that kw_call accepts before it throws. The two lists are
    // built anew for each record, so changing one record's list leaves the others as they were.
    return kw_call(own("CloudInstanceTypeDef"),
                   {{"cloud", py::str("k8s")}, {"instance_type", name}, {"power", zero}, {"cpu_cores", cpu},
                    {"memory_gb", memory}, {"gpu_cores", gpus}, {"local_ssd", py::none()}, {"network", py::none()},
                    {"instance_family_list", py::list()}, {"available_regions", py::list()}, {"discount", zero},
                    {"default", is_default}, {"distributed", distributed}});
}

py::object image_to_template(py::handle entry, py::handle region) {
    py::object script = py::str("");
    // A missing, null or empty script leaves the empty text set above, so the decoding is skipped.
    if (has(entry, "startup_script_b64") && tc::truthy(item(entry, "startup_script_b64"))) {
        py::object raw = tc::lookup("base64", "b64decode")(item(entry, "startup_script_b64"));
        // The decoding is strict: bytes that are not UTF-8 raise instead of being replaced. For
        // example, "bHM=" becomes the bytes of "ls" and then that text.
        script = tc::attr(raw, "decode")(py::str("utf-8"));
    }
    py::object order = has(entry, "order") ? item(entry, "order") : py::object(py::int_(kOrderAbsent));
    py::object url = tc::to_text(item(entry, "url"));
    // Whether an image is for GPUs is read from its address, case-sensitively and with the hyphen:
    // "worker-gpu:1" matches, "gpu-worker:1" does not.
    py::bool_ is_gpu(url.contains("-gpu"));
    // The name is the version as text, while the version field keeps the value as it came: a
    // version of 3 gives name "3" and version 3.
    py::object name = tc::to_text(item(entry, "version"));
    py::object version = item(entry, "version");
    py::object min_app = item(entry, "min_app_version");
    py::object rec_app = item(entry, "rec_app_version");
    // created_date is the local time of this conversion, not something the entry says, so listing
    // the same image twice gives two different dates.
    return kw_call(own("InstanceTemplate"),
                   {{"instance_template_id", url}, {"region", region}, {"name", name},
                    {"product_pay_type", tc::attr(own("InstanceTemplatePayType"), "DEV")},
                    {"created_date", tc::attr(own("datetime"), "now")()}, {"is_gpu", is_gpu}, {"version", version},
                    {"min_app_version", min_app}, {"rec_app_version", rec_app}, {"startup_script", script},
                    {"order", order}});
}

// GET one catalogue and convert each entry with the converter's `convert`
// (given the client's region too when `with_region`).
py::object list_catalogue(py::handle self, const char* path, const char* convert, bool with_region,
                          const char* failure) {
    // Errors of the exchange itself are not caught here and reach the caller as exceptions; a
    // failed reply comes back as an empty list with an error result.
    py::object reply = send(self, "get", api_url(self, path));
    py::list records;
    if (!reply_ok(reply)) return py::make_tuple(records, error_result(self, reply, failure));
    // The converter is found by name at run time, so the name must match one registered in
    // add_catalogue_conversions. A mismatch shows up on the first successful reply, not when
    // compiling.
    py::object conversion = tc::attr(tc::attr(self, "response_converter"), convert);
    py::object region = tc::attr(self, "region");
    py::object body = tc::attr(reply, "json")();
    // with_region has to agree with the converter's parameters: the size converter takes the entry
    // alone, the image converter also needs the region. An empty array gives an empty list and
    // success.
    for (py::handle entry : body) records.append(with_region ? conversion(entry, region) : conversion(entry));
    return py::make_tuple(records, success_result());
}

}  // namespace

// These are static methods because a conversion depends on its arguments alone. list_catalogue
// reaches them through the client's response_converter, so their names are shared with the
// operations below.
void add_catalogue_conversions(tc::ClassBuilder& c) {
    c.staticmethod("convert_worker_node_type_dict_to_instance_type", {{"wn_type_dict", tc::Dict}}, size_to_type,
                   "The CloudInstanceTypeDef of one worker size entry.");
    c.staticmethod("convert_worker_node_template_dict_to_instance_template",
                   {{"wn_template_dict", tc::Dict}, "region"}, image_to_template,
                   "The InstanceTemplate of one worker image entry, in `region`.");
}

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
