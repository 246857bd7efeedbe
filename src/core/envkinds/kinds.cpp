// ConfType and TRVEnvironment: integer-valued enumerations that compare equal
// only to themselves (plain Enum, not IntEnum).
#include "envkinds.hpp"

namespace envkinds {
namespace {

py::object name_to_lower(py::handle self) { return tc::lower(self.attr("name")); }

// The environment's own kind (NODE or APP), then CORE; a new list each call.
py::object supported_conf_types(py::handle self) {
    py::object conf_type = tc::lookup("tarvenacore.envkinds", "ConfType");
    bool node = self.is(py::type::handle_of(self).attr("NODE"));
    py::object kind = node ? conf_type.attr("NODE") : conf_type.attr("APP");
    return py::list(py::make_tuple(kind, conf_type.attr("CORE")));
}

}  // namespace

void register_kinds(py::module_& m) {
    py::object enum_base = tc::module("enum").attr("Enum");

    tc::ClassBuilder conf(m, "ConfType", py::make_tuple(enum_base), tc::enum_meta());
    conf.doc("The kinds of configuration: the application's, the core settings and a worker node's.");
    conf.attr("APP", py::int_(0));
    conf.attr("CORE", py::int_(1));
    conf.attr("NODE", py::int_(2));
    conf.method("name_to_lower", {}, name_to_lower, "The member's name in lower case.");
    conf.build();

    tc::ClassBuilder env(m, "TRVEnvironment", py::make_tuple(enum_base), tc::enum_meta());
    env.doc("The environments the code runs in: the user's application or a worker node.");
    env.attr("APP", py::int_(0));
    env.attr("NODE", py::int_(1));
    env.method("supported_conf_types", {}, supported_conf_types,
               "The kinds of configuration this environment works with (a new list each call).");
    env.method("name_to_lower", {}, name_to_lower, "The member's name in lower case.");
    env.build();
}

}  // namespace envkinds
