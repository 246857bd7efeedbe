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

}  // namespace

const char* marketplace_page_prefix() { return kPagePrefix; }

void register_marketplace(py::module_& m) {
    tc::str_enum(m, "InstanceTemplatePayType", {"MP_PAYG", "MP_BYOL", "DEV"}).build();
    tc::str_enum(m, "MPSubscriptionType", {"CPU_PAYG", "GPU_PAYG", "CPU_BYOL", "GPU_BYOL"}).build();

    tc::ClassBuilder base(m, "MpSubscription", py::make_tuple(m.attr("ABC")), tc::abc_meta());
    base.method("get_url", {}, [](tc::Args& a) -> py::object {
        return py::str(kPagePrefix) + tc::to_text(tc::attr(a[0], "get_product_code")());
    }, "The listing's marketplace page: the page prefix followed by the listing's product code.");
    base.staticmethod("get_product_code", {}, [](tc::Args&) -> py::object { return py::none(); },
                      "The listing's product code; None for the base.");
    base.abstract_method("get_instance_template_pay_type", {}, [](tc::Args&) -> py::object { return py::none(); },
                         "The pay type of templates made from the listing's images.");
    base.property("is_gpu", [](tc::Args&) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    }, nullptr, "Whether the listing's images are for GPU machines.");
    base.abstract_method("get_processor_type_name", {}, [](tc::Args&) -> py::object { return py::none(); },
                         "\"CPU\" or \"GPU\".");
    py::object mp = base.build();

    for (const Listing& l : kListings) {
        tc::ClassBuilder c(m, l.cls, py::make_tuple(mp), tc::abc_meta());
        const char* code = l.product_code;
        const char* pay = l.pay_type;
        bool gpu = l.gpu;
        c.staticmethod("get_product_code", {}, [code](tc::Args&) -> py::object { return py::str(code); },
                       "The listing's AWS Marketplace product code.");
        c.method("get_instance_template_pay_type", {}, [pay](tc::Args&) -> py::object {
            return tc::attr(own("InstanceTemplatePayType"), pay);
        }, "The pay type of templates made from the listing's images.");
        c.property("is_gpu", [gpu](tc::Args&) -> py::object { return py::bool_(gpu); }, nullptr,
                   "Whether the listing's images are for GPU machines.");
        c.method("get_processor_type_name", {}, [gpu](tc::Args&) { return processor_word(gpu); },
                 "\"CPU\" or \"GPU\".");
        c.build();
    }
}

}  // namespace skyatlas
