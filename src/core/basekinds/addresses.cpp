// ResourceAddress and AWSResourceAddress: one object in a cloud object store.
#include "basekinds.hpp"

namespace basekinds {
namespace {

// Stores the three values as given, then derives prefix from the first half of what
// split_to_prefix_and_name returns for the key; the second half is not kept. If the split raises,
// cloud, bucket and key are already set.
void address_init(py::handle self, py::handle cloud, py::handle bucket, py::handle key) {
    self.attr("cloud") = cloud;
    self.attr("bucket") = bucket;
    self.attr("key") = key;
    py::object util = tc::lookup("tarvenacore.util", "ObjectMetaTextUtil");
    auto parts = tc::unpack2(util.attr("split_to_prefix_and_name")(key));
    self.attr("prefix") = parts.first;
}

void aws_address_init(py::handle self, py::handle bucket, py::handle key) {
    // Calling the base initialiser with the cloud fixed to "AWS" keeps the derivation of prefix in
    // one place.
    py::object base = tc::lookup("tarvenacore.basekinds", "ResourceAddress");
    base.attr("__init__")(self, py::str("AWS"), bucket, key);
}

py::object address_str(py::handle self) {
    return py::str("ResourceAddress - cloud: ") + tc::to_text(self.attr("cloud")) + py::str(" bucket: ") +
           tc::to_text(self.attr("bucket")) + py::str(" key = ") + tc::to_text(self.attr("key"));
}

}  // namespace

// The base must be built first, since its finished class is the parent of AWSResourceAddress. The
// subclass adds no __str__, so its objects also print as "ResourceAddress - cloud: AWS ...".
void register_addresses(py::module_& m) {
    tc::ClassBuilder base(m, "ResourceAddress");
    base.doc("An object in a cloud object store: cloud, bucket, key and the key's prefix.");
    base.init({{"cloud", tc::Str}, {"bucket", tc::Str}, {"key", tc::Str}}, address_init);
    base.method("__str__", {}, address_str);
    py::object base_cls = base.build();

    tc::ClassBuilder aws(m, "AWSResourceAddress", py::make_tuple(base_cls));
    aws.doc("An object in S3.");
    aws.init({{"bucket", tc::Str}, {"key", tc::Str}}, aws_address_init);
    aws.build();
}

}  // namespace basekinds
