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

py::object text_or_none(const char* s) { return s ? py::object(py::str(s)) : py::object(py::none()); }

// The first member whose `field` equals `value` exactly; else ValueError
// "<prefix><value> is not a valid Worker state".
py::object lookup_state(py::handle cls, const char* field, py::handle value, const char* prefix) {
    py::dict members = tc::attr(cls, "_member_map_");
    for (py::handle name : tc::attr(cls, "_member_names_")) {
        py::object member = members[name];
        py::object v = tc::attr(member, field);
        if (v.is_none()) continue;
        int eq = PyObject_RichCompareBool(v.ptr(), value.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return member;
    }
    py::str msg = py::str("{}{} is not a valid Worker state").format(py::str(prefix), value);
    tc::raise_object(py::handle(PyExc_ValueError)(msg));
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
        b.attr(s.member, py::make_tuple(py::str(s.title), py::str(s.display_title), text_or_none(s.aws_state),
                                        text_or_none(s.k8s_state)));
    }
    b.staticmethod("__new__", {"cls", "title", "display_title", tc::opt("aws_state"), tc::opt("k8s_state")},
                   [](tc::Args& a) -> py::object {
        tc::check_str(a[1], "title");
        tc::check_str(a[2], "display_title");
        tc::check_str(a[3], "aws_state", true);
        tc::check_str(a[4], "k8s_state", true);
        py::object member = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type))
                                .attr("__new__")(a[0], a[1]);
        member.attr("_value_") = a[1];
        member.attr("display_title") = a[2];
        member.attr("aws_state") = a[3];
        member.attr("k8s_state") = a[4];
        return member;
    }, "Builds one member from its title, display title, AWS state name and console state name.");
    b.method("__str__", {}, [](tc::Args& a) -> py::object { return tc::attr(a[0], "_value_"); },
             "The member's title.");
    b.classmethod("from_value", {"value"}, [](tc::Args& a) -> py::object {
        return lookup_state(a[0], "_value_", a[1], "state ");
    }, "The member whose title equals the value exactly.");
    b.classmethod("from_aws_value", {"aws_value"}, [](tc::Args& a) -> py::object {
        return lookup_state(a[0], "aws_state", a[1], "AWS state ");
    }, "The member whose EC2 state name equals the value exactly.");
    b.classmethod("from_k8s_value", {"k8s_value"}, [](tc::Args& a) -> py::object {
        return lookup_state(a[0], "k8s_state", a[1], "K8s state ");
    }, "The member whose console state name equals the value exactly.");
    b.build();
}

}  // namespace skyatlas
