// ResourceAddress and AWSResourceAddress: one object in a cloud object store.
#include "basekinds.hpp"

namespace basekinds {
namespace {

// The three text checks come before the first assignment, so an argument of the wrong type leaves
// the object without new attributes.
py::object address_init(tc::Args& a) {
    py::handle self = a[0];
    tc::check_str(a[1], "cloud");
    tc::check_str(a[2], "bucket");
    tc::check_str(a[3], "key");
    py::object obj = py::reinterpret_borrow<py::object>(self);
    obj.attr("cloud") = a[1];
    obj.attr("bucket") = a[2];
    obj.attr("key") = a[3];
    py::object util = tc::lookup("tarvenacore.util", "ObjectMetaTextUtil");
    // The key is split into two parts and only the first is kept, as prefix; the name part is
    // dropped.
    auto parts = tc::unpack2(util.attr("split_to_prefix_and_name")(a[3]));
    obj.attr("prefix") = parts.first;
    return py::none();
}

// Checks its two arguments, then runs the base initializer on the same object with the cloud fixed
// to "AWS", which also sets the prefix.
py::object aws_address_init(tc::Args& a) {
    tc::check_str(a[1], "bucket");
    tc::check_str(a[2], "key");
    py::object base = tc::lookup("tarvenacore.basekinds", "ResourceAddress");
    base.attr("__init__")(a[0], py::str("AWS"), a[1], a[2]);
    return py::none();
}

// For cloud AWS, bucket b and key x/y the text is "ResourceAddress - cloud: AWS bucket: b key =
// x/y".
py::object address_str(tc::Args& a) {
    py::object obj = py::reinterpret_borrow<py::object>(a[0]);
    return py::str("ResourceAddress - cloud: ") + tc::to_text(obj.attr("cloud")) + py::str(" bucket: ") +
           tc::to_text(obj.attr("bucket")) + py::str(" key = ") + tc::to_text(obj.attr("key"));
}

}  // namespace

void register_addresses(py::module_& m) {
    tc::ClassBuilder base(m, "ResourceAddress");
    base.doc("An object in a cloud object store: cloud, bucket, key and the key's prefix.");
    base.init({"cloud", "bucket", "key"}, address_init);
    base.method("__str__", {}, address_str);
    // The base class has to be built first, because the next builder takes it as its parent.
    py::object base_cls = base.build();

    tc::ClassBuilder aws(m, "AWSResourceAddress", py::make_tuple(base_cls));
    aws.doc("An object in S3.");
    aws.init({"bucket", "key"}, aws_address_init);
    aws.build();
}

}  // namespace basekinds
