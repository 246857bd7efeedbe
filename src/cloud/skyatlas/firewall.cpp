// Inbound firewall rules: one rule (a port range and a protocol, with an
// optional description) and the default rules every EC2 worker's security
// group must allow.
#include "skyatlas.hpp"

namespace skyatlas {
namespace {

// Stores the four handles as they come, with no look at port order or range. A single port is
// written as a range of one, such as 443 to 443.
void rule_init(py::handle self, py::handle from_port, py::handle to_port, py::handle ip_protocol,
               py::handle description) {
    self.attr("from_port") = from_port;
    self.attr("to_port") = to_port;
    self.attr("ip_protocol") = ip_protocol;
    self.attr("description") = description;
}

// Anything that is not a SecurityGroupRule gives False instead of an error. The class is looked up
// at call time, so the test follows whatever the module then holds under that name.
py::object rule_eq(py::handle self, py::handle other) {
    if (!py::isinstance(other, tc::lookup(kModule, "SecurityGroupRule"))) return py::bool_(false);
    // The first differing field settles the answer. Two rules for 22 to 22 over tcp are equal even
    // if one says "SSH Access" and the other has no description.
    for (const char* field : {"from_port", "to_port", "ip_protocol"}) {
        if (!tc::attr(self, field).equal(tc::attr(other, field))) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object rule_text(py::handle self) {
    return py::str("SecurityGroupRule : from_port : {} , to_port: {} , ip_protocol : {} , description: {}")
        .format(tc::attr(self, "from_port"), tc::attr(self, "to_port"), tc::attr(self, "ip_protocol"),
                tc::attr(self, "description"));
}

}  // namespace

void register_firewall(py::module_& m) {
    tc::ClassBuilder rule(m, "SecurityGroupRule");
    rule.init({{"from_port", tc::Int}, {"to_port", tc::Int}, {"ip_protocol", tc::Str}, tc::opt("description", tc::Str)},
              rule_init, "One inbound rule: ports from_port to to_port over ip_protocol.");
    rule.method("__eq__", {"other"}, rule_eq,
                "Rules are equal when their ports and protocol are; the description takes no part.");
    rule.method("__str__", {}, rule_text);
    // The class has to be built before the default rules below, which are made by calling it.
    py::object rule_cls = rule.build();

    tc::ClassBuilder rules(m, "SecurityGroupRules");
    rules.doc("The inbound rules the security group of every EC2 worker must hold (inbound_list); "
              "never instantiated.");
    py::dict annotations;
    annotations["inbound_list"] = py::str("List[SecurityGroupRule]");
    rules.attr("__annotations__", annotations);
    py::list inbound;
    inbound.append(rule_cls(443, 443, "tcp", "Secure Http 443"));
    inbound.append(rule_cls(22, 22, "tcp", "SSH Access"));
    // One list object hangs on the class, so a caller that changes it in place changes the
    // defaults for other readers too.
    rules.attr("inbound_list", inbound);
    rules.build();
}

}  // namespace skyatlas
