// InstanceTemplate: one machine image a worker can be launched from.
//
// Images of the platform follow a naming convention that `create_from` reads:
//   TARVENA_AI_<CPU|GPU>_v_<version>_min_app_v_<version>_rec_app_v_<version> <date>
// where each version has at least one dotted part and the date is written
// with DATE_FORMAT. A name without a date section gives a plain CPU template
// without versions; a name whose first section breaks the convention gives
// None (the caller drops it). The pay type comes from the image's marketplace
// product code.
#include "skyatlas.hpp"

namespace skyatlas {
namespace {

// Used in both directions: parse_name reads the date section with it and friendly_name writes it.
// kDatePattern has to accept what this format produces.
constexpr const char* kDateFormat = "%Y-%m-%d_%H_%M_%S";
// Each version holds an inner group for its repeated dotted part, which also counts in groups().
// "TARVENA_AI_GPU_v_1.2.3_min_app_v_1.0_rec_app_v_1.1" gives ("GPU", "1.2.3", ".3", "1.0", ".0",
// "1.1", ".1"), so the wanted values sit at 0, 1, 3 and 5. A version such as "7" has no dotted
// part and does not match.
constexpr const char* kNamePattern =
    "TARVENA_AI_(CPU|GPU)_v_([0-9]+(\\.[0-9]+)+)_min_app_v_([0-9]+(\\.[0-9]+)+)_rec_app_v_([0-9]+(\\.[0-9]+)+)";
// Checks just the shape, digits in six fields; whether they form a real date is left to strptime.
constexpr const char* kDatePattern = "(\\d+-\\d+-\\d+_\\d+_\\d+_\\d+)";
// Applies when the order argument is left out. An explicit None is admitted by the parameter and
// stored as None.
constexpr long kDefaultOrder = -1000000;

// The name of a pay type member ("MP_PAYG", ...); a plain text stands for itself.
py::object pay_type_name(py::handle pay_type) {
    // None becomes an empty text, so callers can join the result without a test of their own.
    if (pay_type.is_none()) return py::str("");
    if (py::isinstance(pay_type, tc::lookup("enum", "Enum"))) {
        return tc::to_text(tc::attr(pay_type, "name"));
    }
    return tc::to_text(pay_type);
}

// re.search(pattern, text): the match or None.
py::object search(const char* pattern, py::handle text) {
    return tc::lookup("re", "search")(py::str(pattern), text);
}

void template_init(py::handle self, py::handle instance_template_id, py::handle region, py::handle name,
                   py::handle product_pay_type, py::handle created_date, py::handle is_gpu, py::handle version,
                   py::handle min_app_version, py::handle rec_app_version, py::handle startup_script,
                   py::handle order) {
    self.attr("instance_template_id") = instance_template_id;
    // Truthiness is tested, so an empty name falls back to the id just as None does.
    self.attr("name") = tc::truthy(name) ? name : instance_template_id;
    self.attr("product_pay_type") = product_pay_type.is_none()
                                        ? tc::attr(tc::lookup(kModule, "InstanceTemplatePayType"), "DEV")
                                        : py::reinterpret_borrow<py::object>(product_pay_type);
    // The current time is taken at each construction, not once at registration as a default value
    // in the parameter list would be. It is local time without a time zone.
    self.attr("created_date") = created_date.is_none() ? tc::attr(tc::lookup(kModule, "datetime"), "now")()
                                                       : py::reinterpret_borrow<py::object>(created_date);
    self.attr("region") = region;
    self.attr("is_gpu") = is_gpu;
    self.attr("version") = version;
    self.attr("min_app_version") = min_app_version;
    self.attr("rec_app_version") = rec_app_version;
    self.attr("startup_script") = startup_script;
    self.attr("order") = order;
}

// The bring-your-own-licence codes are compared first, because the general test after the loop
// accepts any non-empty code and would report them as MP_PAYG. An unknown code therefore counts as
// MP_PAYG, and None or an empty code as DEV.
py::object get_pay_type(py::handle code) {
    py::object pay_types = tc::lookup(kModule, "InstanceTemplatePayType");
    for (const char* listing : {"CpuByolMpSubscription", "GpuByolMpSubscription"}) {
        if (code.equal(tc::attr(tc::lookup(kModule, listing), "get_product_code")())) {
            return tc::attr(pay_types, "MP_BYOL");
        }
    }
    if (!code.is_none() && tc::truthy(code)) return tc::attr(pay_types, "MP_PAYG");
    return tc::attr(pay_types, "DEV");
}

// Steps of create_from that read the name; None when the name section breaks
// the convention. `creation` is replaced by a readable date of the date section.
py::object parse_name(py::handle cls, py::handle image_id, py::handle image_name, py::object& creation,
                      py::handle region, py::handle product_code) {
    // Three outcomes are possible: a null object asks create_from for the plain template, None
    // tells it to drop the image, and anything else is the finished template. Splitting at single
    // spaces means that sections after the second are ignored.
    py::list tokens = tc::attr(image_name, "split")(py::str(" "));
    if (PyList_GET_SIZE(tokens.ptr()) < 2) return py::object();  // no date section: fallback
    // A second section without a date is no obstacle: the creation time passed in is kept and the
    // name section is still examined.
    py::object date_match = search(kDatePattern, tokens[1]);
    if (!date_match.is_none()) {
        try {
            // Assigned only once strptime has succeeded, so a failure leaves the given time in
            // place. A month of 13 fits the pattern but fails here.
            creation = tc::attr(tc::lookup(kModule, "datetime"), "strptime")(date_match.attr("group")(1),
                                                              tc::attr(cls, "DATE_FORMAT"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;  // an impossible date keeps the given time
        }
    }
    py::object name_match = search(kNamePattern, tokens[0]);
    if (name_match.is_none()) return py::none();
    py::tuple groups = name_match.attr("groups")();
    // Positions come from class attributes, so they must stay in step with the groups of
    // kNamePattern.
    auto group = [&](const char* index_name) -> py::object {
        return groups[tc::attr(cls, index_name)];
    };
    bool is_gpu = group("NAME_GROUP_PROCESSOR_TYPE_INDEX").equal(py::str("GPU"));
    // Goes through the class, so a replaced _get_pay_type takes effect here as well as in the
    // fallback of create_from.
    py::object pay_type = tc::attr(cls, "_get_pay_type")(product_code);
    return cls(py::arg("instance_template_id") = image_id, py::arg("region") = region,
               py::arg("name") = image_name, py::arg("product_pay_type") = pay_type,
               py::arg("created_date") = creation, py::arg("is_gpu") = is_gpu,
               py::arg("version") = group("NAME_GROUP_VERSION_INDEX"),
               py::arg("min_app_version") = group("NAME_GROUP_MIN_APP_VERSION_INDEX"),
               py::arg("rec_app_version") = group("NAME_GROUP_REC_APP_VERSION_INDEX"));
}

py::object create_from(py::handle image_template_id, py::handle image_template_name, py::handle creation_date,
                       py::handle region, py::handle product_code_id) {
    py::object cls = tc::lookup(kModule, "InstanceTemplate");
    // A local reference that parse_name may rebind. If a later step there fails, the fallback
    // template still gets the date already read from the name.
    py::object creation = py::reinterpret_borrow<py::object>(creation_date);
    try {
        py::object parsed = parse_name(cls, image_template_id, image_template_name, creation, region, product_code_id);
        // Tests for a null object, not for Python truth. Python's None is non-null, so it passes
        // and is returned to the caller.
        if (parsed) return parsed;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        // any other failure while reading the name: the plain template below
    }
    // Without versions, friendly_name later shows this template under its image name.
    return cls(py::arg("instance_template_id") = image_template_id, py::arg("region") = region,
               py::arg("name") = image_template_name,
               py::arg("product_pay_type") = tc::attr(cls, "_get_pay_type")(product_code_id),
               py::arg("created_date") = creation, py::arg("is_gpu") = false);
}

// Two yes-or-no questions choose among four listings. Whatever is not MP_PAYG takes the
// bring-your-own-licence side, so a GPU template of type DEV links to the GpuByolMpSubscription
// page.
py::object product_url(py::handle self) {
    bool gpu = tc::truthy(tc::attr(self, "is_gpu"));
    bool payg = tc::attr(self, "product_pay_type").equal(tc::attr(tc::lookup(kModule, "InstanceTemplatePayType"), "MP_PAYG"));
    const char* listing = gpu ? (payg ? "GpuPaygMpSubscription" : "GpuByolMpSubscription")
                              : (payg ? "CpuPaygMpSubscription" : "CpuByolMpSubscription");
    py::object code = tc::attr(tc::lookup(kModule, listing), "get_product_code")();
    return py::str(marketplace_page_prefix()) + tc::to_text(code);
}

// A pay-as-you-go GPU template of version 1.2.3 in us-east-1 reads "MP_PAYG - GPU_v_1.2.3 - ",
// then the creation date in DATE_FORMAT, then " - [us-east-1]".
py::object friendly_name(py::handle self) {
    py::object created = tc::attr(self, "created_date");
    py::object version = tc::attr(self, "version");
    py::object region = tc::attr(self, "region");
    py::object pay_type = tc::attr(self, "product_pay_type");
    // Only None counts as missing. The test also protects the steps below, since None has neither
    // strftime nor name.
    if (created.is_none() || version.is_none() || region.is_none() || pay_type.is_none()) {
        return tc::attr(self, "name");
    }
    py::object date_text = tc::attr(created, "strftime")(tc::attr(self, "DATE_FORMAT"));
    return pay_type_name(pay_type) + py::str(" - ") +
           py::str(tc::truthy(tc::attr(self, "is_gpu")) ? "GPU" : "CPU") + py::str("_v_") +
           tc::to_text(version) + py::str(" - ") + tc::to_text(date_text) + py::str(" - [") +
           tc::to_text(tc::attr(region, "name")) + py::str("]");
}

// Unlike friendly_name this has no fallback; a missing version still gets its place in the line.
py::object text_form(py::handle self) {
    return py::str("InstanceTemplate: id:") + tc::to_text(tc::attr(self, "instance_template_id")) +
           py::str(" , pay_type : ") + pay_type_name(tc::attr(self, "product_pay_type")) +
           py::str(",  version : ") + tc::to_text(tc::attr(self, "version")) + py::str(" ,  name: ") +
           tc::to_text(tc::attr(self, "name"));
}

}  // namespace

void register_templates(py::module_& m) {
    tc::ClassBuilder c(m, "InstanceTemplate");
    c.attr("DATE_FORMAT", py::str(kDateFormat));
    c.attr("NAME_GROUP_PROCESSOR_TYPE_INDEX", py::int_(0));
    c.attr("NAME_GROUP_VERSION_INDEX", py::int_(1));
    // 3 and not 2, because position 2 holds the inner dotted group of the version before it; the
    // next index skips 4 for the same reason.
    c.attr("NAME_GROUP_MIN_APP_VERSION_INDEX", py::int_(3));
    c.attr("NAME_GROUP_REC_APP_VERSION_INDEX", py::int_(5));

    c.init({{"instance_template_id", tc::Str}, "region", tc::opt("name", tc::Str), tc::opt("product_pay_type"),
            tc::opt("created_date"), tc::Param("is_gpu", tc::Bool, py::bool_(false)), tc::opt("version", tc::Str),
            tc::opt("min_app_version", tc::Str), tc::opt("rec_app_version", tc::Str),
            tc::Param("startup_script", tc::Str, py::str("")), tc::Param("order", tc::Int.or_none(), py::int_(kDefaultOrder))},
           template_init,
           "A machine-image template. An empty name falls back to the id, a missing pay type to DEV "
           "and a missing creation date to now.");
    c.method("__str__", {}, text_form, "The template as one line of text.");
    c.property("friendly_name", friendly_name, nullptr,
               "Pay type, processor kind, version, creation date and region name; the name when one is missing.");
    c.staticmethod("create_from",
                   {{"image_template_id", tc::Str}, {"image_template_name", tc::Str}, "creation_date", "region",
                    tc::opt("product_code_id", tc::Str)},
                   create_from,
                   "A template read from a platform image name; None when the name has a date section but "
                   "its name section does not follow the convention.");
    // create_from hands its optional code straight on, None included, so this parameter has to
    // admit None.
    c.staticmethod("_get_pay_type", {tc::Param("product_code_id", tc::Str.or_none())}, get_pay_type,
                   "MP_BYOL for a bring-your-own-licence listing code, MP_PAYG for any other code, DEV without one.");
    c.property("product_url", product_url, nullptr, "The marketplace page of the template's listing.");
    c.build();
}

}  // namespace skyatlas
