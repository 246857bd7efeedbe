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

// Serves both directions: create_from parses the date section with it and friendly_name prints
// with it, both through the class attribute DATE_FORMAT. It must stay free of spaces, because the
// name is split at spaces and only the second piece is searched for a date.
constexpr const char* kDateFormat = "%Y-%m-%d_%H_%M_%S";
// Each version needs at least one dot, so "2.1" fits and "2" does not. The inner parentheses
// capture too and so take up group positions of their own; adding or removing a pair shifts the
// NAME_GROUP_ indexes set in register_templates.
constexpr const char* kNamePattern =
    "TARVENA_AI_(CPU|GPU)_v_([0-9]+(\\.[0-9]+)+)_min_app_v_([0-9]+(\\.[0-9]+)+)_rec_app_v_([0-9]+(\\.[0-9]+)+)";
constexpr const char* kDatePattern = "(\\d+-\\d+-\\d+_\\d+_\\d+_\\d+)";
// Templates built by create_from carry this value, since neither of its constructor calls passes
// an order.
constexpr long kDefaultOrder = -1000000;

// A comparison that raises in Python gives -1, which must become a C++ exception here; read as a
// plain truth value it would count as equal.
bool equal(py::handle a, py::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

// The name of a pay type member ("MP_PAYG", ...); a plain text stands for itself.
py::object pay_type_name(py::handle pay_type) {
    if (pay_type.is_none()) return py::str("");
    if (PyObject_IsInstance(pay_type.ptr(), tc::lookup("enum", "Enum").ptr()) == 1) {
        return tc::to_text(tc::attr(pay_type, "name"));
    }
    return tc::to_text(pay_type);
}

// re.search(pattern, text): the match or None.
py::object search(const char* pattern, py::handle text) {
    return tc::lookup("re", "search")(py::str(pattern), text);
}

py::object init(tc::Args& a) {
    // Positions in the argument list: self first, then the parameters in the order in which
    // register_templates declares them. A change to one list needs the same change in the other.
    enum { SELF, ID, REGION, NAME, PAY_TYPE, CREATED, IS_GPU, VERSION, MIN_APP, REC_APP, SCRIPT, ORDER };
    // The type checks come before the first assignment, so a rejected argument leaves the object
    // without any of these attributes set.
    tc::check_str(a[ID], "instance_template_id");
    tc::check_str(a[NAME], "name", true);
    tc::check_exact(a[IS_GPU], &PyBool_Type, "is_gpu");
    tc::check_str(a[VERSION], "version", true);
    tc::check_str(a[MIN_APP], "min_app_version", true);
    tc::check_str(a[REC_APP], "rec_app_version", true);
    tc::check_str(a[SCRIPT], "startup_script");
    tc::check_exact(a[ORDER], &PyLong_Type, "order", true);
    py::handle self = a[SELF];
    self.attr("instance_template_id") = a[ID];
    // None and "" both give way to the id, which lets friendly_name fall back to the name.
    self.attr("name") = tc::truthy(a[NAME]) ? a[NAME] : a[ID];
    self.attr("product_pay_type") =
        a[PAY_TYPE].is_none() ? tc::attr(own("InstanceTemplatePayType"), "DEV") : py::reinterpret_borrow<py::object>(a[PAY_TYPE]);
    // The current time is taken here, per construction; as a default in the parameter list it
    // would be computed once at registration and shared by later templates.
    self.attr("created_date") =
        a[CREATED].is_none() ? tc::attr(own("datetime"), "now")() : py::reinterpret_borrow<py::object>(a[CREATED]);
    self.attr("region") = a[REGION];
    self.attr("is_gpu") = a[IS_GPU];
    self.attr("version") = a[VERSION];
    self.attr("min_app_version") = a[MIN_APP];
    self.attr("rec_app_version") = a[REC_APP];
    self.attr("startup_script") = a[SCRIPT];
    self.attr("order") = a[ORDER];
    return py::none();
}

py::object get_pay_type(tc::Args& a) {
    py::handle code = a[0];
    tc::check_str(code, "product_code_id", true);
    py::object pay_types = own("InstanceTemplatePayType");
    // The bring-your-own-licence codes must be tested before the general test below, which accepts
    // any non-empty code and would report them as MP_PAYG. An unknown code therefore also counts
    // as MP_PAYG.
    for (const char* listing : {"CpuByolMpSubscription", "GpuByolMpSubscription"}) {
        if (equal(code, tc::attr(own(listing), "get_product_code")())) return tc::attr(pay_types, "MP_BYOL");
    }
    if (!code.is_none() && tc::truthy(code)) return tc::attr(pay_types, "MP_PAYG");
    return tc::attr(pay_types, "DEV");
}

// Steps of create_from that read the name; None when the name section breaks
// the convention. `creation` is replaced by a readable date of the date section.
py::object parse_name(py::handle cls, py::handle image_id, py::handle image_name, py::object& creation,
                      py::handle region, py::handle product_code) {
    // Splits at every single space, so two spaces in a row give an empty second piece: no date is
    // found there, the given creation time stays, and the name section is still read. Pieces after
    // the second are ignored.
    py::list tokens = tc::attr(image_name, "split")(py::str(" "));
    // The empty handle differs from None: create_from tests the handle, so empty leads to its
    // plain template, while py::none() counts as a result and is returned to its caller.
    if (PyList_GET_SIZE(tokens.ptr()) < 2) return py::object();  // no date section: fallback
    py::object date_match = search(kDatePattern, tokens[1]);
    if (!date_match.is_none()) {
        // The pattern checks only digits and separators, so a month of 13 gets this far and
        // strptime rejects it with ValueError.
        try {
            creation = tc::attr(own("datetime"), "strptime")(date_match.attr("group")(1),
                                                              tc::attr(cls, "DATE_FORMAT"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;  // an impossible date keeps the given time
        }
    }
    // The search is not anchored, so extra text before or after the convention within this piece
    // is accepted.
    py::object name_match = search(kNamePattern, tokens[0]);
    if (name_match.is_none()) return py::none();
    // groups() counts from 0 and leaves out the whole match.
    // "TARVENA_AI_GPU_v_2.1.4_min_app_v_1.0_rec_app_v_1.3" gives ("GPU", "2.1.4", ".4", "1.0",
    // ".0", "1.3", ".3"), hence the indexes 0, 1, 3 and 5.
    py::tuple groups = name_match.attr("groups")();
    auto group = [&](const char* index_name) -> py::object {
        return groups[tc::attr(cls, index_name)];
    };
    bool is_gpu = equal(group("NAME_GROUP_PROCESSOR_TYPE_INDEX"), py::str("GPU"));
    py::object pay_type = tc::attr(cls, "_get_pay_type")(product_code);
    return cls(py::arg("instance_template_id") = image_id, py::arg("region") = region,
               py::arg("name") = image_name, py::arg("product_pay_type") = pay_type,
               py::arg("created_date") = creation, py::arg("is_gpu") = is_gpu,
               py::arg("version") = group("NAME_GROUP_VERSION_INDEX"),
               py::arg("min_app_version") = group("NAME_GROUP_MIN_APP_VERSION_INDEX"),
               py::arg("rec_app_version") = group("NAME_GROUP_REC_APP_VERSION_INDEX"));
}

py::object create_from(tc::Args& a) {
    // A static method has no self, so the positions start at the first declared parameter.
    enum { ID, NAME, CREATED, REGION, CODE };
    tc::check_str(a[ID], "image_template_id");
    tc::check_str(a[NAME], "image_template_name");
    tc::check_str(a[CODE], "product_code_id", true);
    py::object cls = own("InstanceTemplate");
    // A separate reference that parse_name may replace. If the date was read and a later step
    // fails, the plain template below still gets the parsed date.
    py::object creation = py::reinterpret_borrow<py::object>(a[CREATED]);
    try {
        py::object parsed = parse_name(cls, a[ID], a[NAME], creation, a[REGION], a[CODE]);
        if (parsed) return parsed;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        // any other failure while reading the name: the plain template below
    }
    // Runs outside the try block, so an error from the pay type or the constructor reaches the
    // caller. A creation date of None becomes the current time in init.
    return cls(py::arg("instance_template_id") = a[ID], py::arg("region") = a[REGION],
               py::arg("name") = a[NAME], py::arg("product_pay_type") = tc::attr(cls, "_get_pay_type")(a[CODE]),
               py::arg("created_date") = creation, py::arg("is_gpu") = false);
}

py::object product_url(tc::Args& a) {
    py::handle self = a[0];
    bool gpu = tc::truthy(tc::attr(self, "is_gpu"));
    // Only MP_PAYG selects a pay-as-you-go listing; every other pay type, DEV included, takes the
    // Byol listing of the same processor kind.
    bool payg = equal(tc::attr(self, "product_pay_type"), tc::attr(own("InstanceTemplatePayType"), "MP_PAYG"));
    const char* listing = gpu ? (payg ? "GpuPaygMpSubscription" : "GpuByolMpSubscription")
                              : (payg ? "CpuPaygMpSubscription" : "CpuByolMpSubscription");
    py::object code = tc::attr(own(listing), "get_product_code")();
    return py::str(marketplace_page_prefix()) + tc::to_text(code);
}

py::object friendly_name(tc::Args& a) {
    py::handle self = a[0];
    py::object created = tc::attr(self, "created_date");
    py::object version = tc::attr(self, "version");
    py::object region = tc::attr(self, "region");
    py::object pay_type = tc::attr(self, "product_pay_type");
    // Plain templates from create_from have no version and so show their name. The test must
    // precede strftime and the region's name, which None does not have.
    if (created.is_none() || version.is_none() || region.is_none() || pay_type.is_none()) {
        return tc::attr(self, "name");
    }
    py::object date_text = tc::attr(created, "strftime")(tc::attr(self, "DATE_FORMAT"));
    // With MP_PAYG, a GPU image and version 2.1.4 the text starts "MP_PAYG - GPU_v_2.1.4 - ",
    // followed by the date and the region name in square brackets.
    return pay_type_name(pay_type) + py::str(" - ") +
           py::str(tc::truthy(tc::attr(self, "is_gpu")) ? "GPU" : "CPU") + py::str("_v_") +
           tc::to_text(version) + py::str(" - ") + tc::to_text(date_text) + py::str(" - [") +
           tc::to_text(tc::attr(region, "name")) + py::str("]");
}

// Has no fallback for missing parts, unlike friendly_name; a pay type of None leaves its place
// blank.
py::object text_form(tc::Args& a) {
    py::handle self = a[0];
    return py::str("InstanceTemplate: id:") + tc::to_text(tc::attr(self, "instance_template_id")) +
           py::str(" , pay_type : ") + pay_type_name(tc::attr(self, "product_pay_type")) +
           py::str(",  version : ") + tc::to_text(tc::attr(self, "version")) + py::str(" ,  name: ") +
           tc::to_text(tc::attr(self, "name"));
}

}  // namespace

void register_templates(py::module_& m) {
    tc::ClassBuilder c(m, "InstanceTemplate");
    c.attr("DATE_FORMAT", py::str(kDateFormat));
    // These indexes belong to the capture groups of kNamePattern; 2, 4 and 6 are skipped because
    // they hold only the last dotted part of each version.
    c.attr("NAME_GROUP_PROCESSOR_TYPE_INDEX", py::int_(0));
    c.attr("NAME_GROUP_VERSION_INDEX", py::int_(1));
    c.attr("NAME_GROUP_MIN_APP_VERSION_INDEX", py::int_(3));
    c.attr("NAME_GROUP_REC_APP_VERSION_INDEX", py::int_(5));

    c.init({"instance_template_id", "region", tc::opt("name"), tc::opt("product_pay_type"),
            tc::opt("created_date"), tc::Param("is_gpu", py::bool_(false)), tc::opt("version"),
            tc::opt("min_app_version"), tc::opt("rec_app_version"), tc::Param("startup_script", py::str("")),
            tc::Param("order", py::int_(kDefaultOrder))},
           init,
           "A machine-image template. An empty name falls back to the id, a missing pay type to DEV "
           "and a missing creation date to now.");
    c.method("__str__", {}, text_form, "The template as one line of text.");
    c.property("friendly_name", friendly_name, nullptr,
               "Pay type, processor kind, version, creation date and region name; the name when one is missing.");
    c.staticmethod("create_from",
                   {"image_template_id", "image_template_name", "creation_date", "region", tc::opt("product_code_id")},
                   create_from,
                   "A template read from a platform image name; None when the name has a date section but "
                   "its name section does not follow the convention.");
    // create_from and parse_name look this method up on the class by this exact name, so a rename
    // must reach both. Unlike in create_from, the code has no default here.
    c.staticmethod("_get_pay_type", {"product_code_id"}, get_pay_type,
                   "MP_BYOL for a bring-your-own-licence listing code, MP_PAYG for any other code, DEV without one.");
    c.property("product_url", product_url, nullptr, "The marketplace page of the template's listing.");
    c.build();
}

}  // namespace skyatlas
