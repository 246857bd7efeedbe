// Inbound firewall rules: one rule (a port range and a protocol, with an
// optional description) and the default rules every EC2 worker's security
// group must allow.
#include "skyatlas.hpp"

namespace skyatlas {
namespace {

// A comparison may run Python code and fail with -1, which must be thrown before the result is
// turned into a bool, where it would read as equal.
bool equal(py::handle a, py::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

}  // namespace

void register_firewall(py::module_& m) {
    tc::ClassBuilder rule(m, "SecurityGroupRule");
    // Only the types are checked; the order and range of the ports are up to the caller.
    rule.init({"from_port", "to_port", "ip_protocol", tc::opt("description")}, [](tc::Args& a) -> py::object {
        tc::check_exact(a[1], &PyLong_Type, "from_port");
        tc::check_exact(a[2], &PyLong_Type, "to_port");
        tc::check_str(a[3], "ip_protocol");
        tc::check_str(a[4], "description", true);
        py::handle self = a[0];
        self.attr("from_port") = a[1];
        self.attr("to_port") = a[2];
        self.attr("ip_protocol") = a[3];
        self.attr("description") = a[4];
        return py::none();
    }, "One inbound rule: ports from_port to to_port over ip_protocol.");
    rule.method("__eq__", {"other"}, [](tc::Args& a) -> py::object {
        // The class is looked up at call time. An object of another type compares as False, with
        // no error.
        int is_rule = PyObject_IsInstance(a[1].ptr(), own("SecurityGroupRule").ptr());
        if (is_rule < 0) throw py::error_already_set();
        if (!is_rule) return py::bool_(false);
        // Stops at the first difference. For example, a rule 22 to 22 over "tcp" without a
        // description equals the default SSH rule below, so a search of the list finds it whatever
        // its description.
        for (const char* field : {"from_port", "to_port", "ip_protocol"}) {
            if (!equal(tc::attr(a[0], field), tc::attr(a[1], field))) return py::bool_(false);
        }
        return py::bool_(true);
    }, "Rules are equal when their ports and protocol are; the description takes no part.");
    rule.method("__str__", {}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        return py::str("SecurityGroupRule : from_port : {} , to_port: {} , ip_protocol : {} , description: {}")
            .format(tc::attr(self, "from_port"), tc::attr(self, "to_port"), tc::attr(self, "ip_protocol"),
                    tc::attr(self, "description"));
    });
    // The finished class is needed right away, because the default rules below are instances of
    // it.
    py::object rule_cls = rule.build();

    tc::ClassBuilder rules(m, "SecurityGroupRules");
    py::dict annotations;
    annotations["inbound_list"] = py::str("List[SecurityGroupRule]");
    rules.attr("__annotations__", annotations);
    // One list is stored on the class itself, so a change made to it in place is seen by every
    // reader of SecurityGroupRules.inbound_list.
    py::list inbound;
    inbound.append(rule_cls(443, 443, "tcp", "Secure Http 443"));
    inbound.append(rule_cls(22, 22, "tcp", "SSH Access"));
    rules.attr("inbound_list", inbound);
    rules.build();
}

}  // namespace skyatlas
