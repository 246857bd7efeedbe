// Machine-image pay types and the four AWS Marketplace listings.
//
// A listing knows its product code, the address of its marketplace page, the
// pay type of the templates made from its images, whether it is a GPU listing
// and the word for its processor kind. Listing objects hold no data.
//
// The product codes and the page prefix are deployment values; the ones here
// are placeholders of the right form (lower-case letters and digits; an https
// address of the AWS Marketplace ending in "?sku=").
#include "skyatlas.hpp"

namespace skyatlas {
namespace {

constexpr const char* kPagePrefix = "https://aws.amazon.com/marketplace/pp?sku=";

struct Listing {
    const char* cls;
    const char* product_code;
    const char* pay_type;  // member of InstanceTemplatePayType
    bool gpu;
};

const Listing kListings[] = {
    {"CpuPaygMpSubscription", "trvcpupayg0placeholder", "MP_PAYG", false},
    {"GpuPaygMpSubscription", "trvgpupayg0placeholder", "MP_PAYG", true},
    {"CpuByolMpSubscription", "trvcpubyol0placeholder", "MP_BYOL", false},
    {"GpuByolMpSubscription", "trvgpubyol0placeholder", "MP_BYOL", true},
};

py::object processor_word(bool gpu) { return py::str(gpu ? "GPU" : "CPU"); }

py::object listing_url(py::handle self) {
    return py::str(kPagePrefix) + tc::to_text(tc::attr(self, "get_product_code")());
}

py::object no_product_code() { return py::none(); }

py::object gpu_not_implemented(py::handle) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object listing_pay_type(const Listing& l) {
    return tc::attr(tc::lookup(kModule, "InstanceTemplatePayType"), l.pay_type);
}

py::object register_marketplace_base(py::module_& m) {
    tc::ClassBuilder base(m, "MpSubscription", py::make_tuple(m.attr("ABC")), tc::abc_meta());
    base.method("get_url", {}, listing_url,
                "The listing's marketplace page: the page prefix followed by the listing's product code.");
    base.staticmethod("get_product_code", {}, no_product_code, "The listing's product code; None for the base.");
    base.abstract_method("get_instance_template_pay_type", {}, tc::answer_none<1>,
                         "The pay type of templates made from the listing's images.");
    base.property("is_gpu", gpu_not_implemented, nullptr, "Whether the listing's images are for GPU machines.");
    base.abstract_method("get_processor_type_name", {}, tc::answer_none<1>, "\"CPU\" or \"GPU\".");
    return base.build();
}

void register_listing(py::module_& m, py::handle base, const Listing& l) {
    tc::ClassBuilder c(m, l.cls, py::make_tuple(base), tc::abc_meta());
    c.staticmethod("get_product_code", {}, [&l]() -> py::object { return py::str(l.product_code); },
                   "The listing's AWS Marketplace product code.");
    c.method("get_instance_template_pay_type", {}, [&l](py::handle) { return listing_pay_type(l); },
             "The pay type of templates made from the listing's images.");
    c.property("is_gpu", [&l](py::handle) -> py::object { return py::bool_(l.gpu); }, nullptr,
               "Whether the listing's images are for GPU machines.");
    c.method("get_processor_type_name", {}, [&l](py::handle) { return processor_word(l.gpu); },
             "\"CPU\" or \"GPU\".");
    c.build();
}

}  // namespace

const char* marketplace_page_prefix() { return kPagePrefix; }

void register_marketplace(py::module_& m) {
    tc::str_enum(m, "InstanceTemplatePayType", {"MP_PAYG", "MP_BYOL", "DEV"})
        .doc("How a machine image is paid for: a marketplace listing paid as you go, a marketplace listing "
             "used under the user's own licence, or no marketplace listing (DEV).")
        .build();
    tc::str_enum(m, "MPSubscriptionType", {"CPU_PAYG", "GPU_PAYG", "CPU_BYOL", "GPU_BYOL"})
        .doc("The four marketplace listings of worker images: CPU or GPU, paid as you go or under your own licence.")
        .build();
    py::object base = register_marketplace_base(m);
    for (const Listing& l : kListings) register_listing(m, base, l);
}

}  // namespace skyatlas
