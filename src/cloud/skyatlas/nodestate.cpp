// NodeState: the life-cycle states of a worker node.
//
// A member is a text equal to its title (also its enumeration value) and
// carries its display title and the names under which the EC2 API and the
// cluster console report the state. The three look-ups compare exactly, case
// included, and take the first member in declaration order.
#include "skyatlas.hpp"

namespace skyatlas {
namespace {

struct StateRow {
    const char* member;
    const char* title;
    const char* display_title;
    const char* aws_state;  // nullptr: EC2 has no such state
    const char* k8s_state;  // nullptr: the console has no such state
};

const StateRow kStates[] = {
    {"UNKNOWN", "Unknown", "Unknown", "Unknown", "UNKNOWN"},
    {"PENDING", "Pending", "Pending", "Pending", "PENDING"},
    {"STARTING", "Starting", "Starting", "Starting", nullptr},
    {"RUNNING", "Running", "Running", "Running", "RUNNING"},
    {"STOPPING", "Stopping", "Stopping", "Stopping", nullptr},
    {"SHUTTING_DOWN", "Shutting-down", "Shutting Down", "Shutting-down", "TERMINATING"},
    {"STOPPED", "Stopped", "Stopped", "Stopped", nullptr},
    {"TERMINATED", "Terminated", "Terminated", "Terminated", nullptr},
    {"CAPACITY_NOT_AVAILABLE", "Provisioning", "Provisioning", nullptr, "CAPACITY_NOT_AVAILABLE"},
    {"FAILED", "Failed", "Failed", nullptr, "FAILED"},
};

py::object nodestate_text_or_none(const char* s) { return s ? py::object(py::str(s)) : py::object(py::none()); }

// The first member whose `field` equals `value` exactly; else ValueError
// "<prefix><value> is not a valid Worker state".
py::object lookup_state(py::handle cls, const char* field, py::handle value, const char* prefix) {
    py::dict members = tc::attr(cls, "_member_map_");
    for (py::handle name : tc::attr(cls, "_member_names_")) {
        py::object member = members[name];
        py::object v = tc::attr(member, field);
        if (v.is_none()) continue;
        if (v.equal(value)) return member;
    }
    py::str msg = py::str("{}{} is not a valid Worker state").format(py::str(prefix), value);
    tc::raise_object(py::handle(PyExc_ValueError)(msg));
}

py::object new_member(py::handle cls, py::handle title, py::handle display_title, py::handle aws_state,
                      py::handle k8s_state) {
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object member = str_type.attr("__new__")(cls, title);
    member.attr("_value_") = title;
    member.attr("display_title") = display_title;
    member.attr("aws_state") = aws_state;
    member.attr("k8s_state") = k8s_state;
    return member;
}

py::object state_text(py::handle self) { return tc::attr(self, "_value_"); }

py::object from_value(py::handle cls, py::handle value) { return lookup_state(cls, "_value_", value, "state "); }

py::object from_aws_value(py::handle cls, py::handle aws_value) {
    return lookup_state(cls, "aws_state", aws_value, "AWS state ");
}

py::object from_k8s_value(py::handle cls, py::handle k8s_value) {
    return lookup_state(cls, "k8s_state", k8s_value, "K8s state ");
}

}  // namespace

void register_node_state(py::module_& m) {
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    tc::ClassBuilder b(m, "NodeState", py::make_tuple(str_type, tc::lookup("enum", "Enum")), tc::enum_meta());
    py::dict annotations;
    annotations["display_title"] = py::str("str");
    annotations["aws_state"] = py::str("Optional[str]");
    annotations["k8s_state"] = py::str("Optional[str]");
    b.attr("__annotations__", annotations);
    for (const StateRow& s : kStates) {
        b.attr(s.member, py::make_tuple(py::str(s.title), py::str(s.display_title), nodestate_text_or_none(s.aws_state),
                                        nodestate_text_or_none(s.k8s_state)));
    }
    b.staticmethod("__new__",
                   {"cls", {"title", tc::Str}, {"display_title", tc::Str}, tc::opt("aws_state", tc::Str),
                    tc::opt("k8s_state", tc::Str)},
                   new_member, "Builds one member from its title, display title, AWS state name and console state name.");
    b.method("__str__", {}, state_text, "The member's title.");
    b.classmethod("from_value", {"value"}, from_value, "The member whose title equals the value exactly.");
    b.classmethod("from_aws_value", {"aws_value"}, from_aws_value,
                  "The member whose EC2 state name equals the value exactly.");
    b.classmethod("from_k8s_value", {"k8s_value"}, from_k8s_value,
                  "The member whose console state name equals the value exactly.");
    b.build();
}

}  // namespace skyatlas
