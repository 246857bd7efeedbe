// K8sResponseConverter: the error rules for failed console replies and the
// conversions of console JSON into the system's records. One per client.
#include "helmline.hpp"

namespace helmline {

void register_converter(py::module_& m) {
    tc::ClassBuilder c(m, "K8sResponseConverter");
    c.doc("Turns failed console replies into error OPResults and console JSON into records.");
    c.init({}, [](py::handle self) { self.attr("logger") = tc::logger("CORE"); },
           "A converter logging on the CORE channel.");
    add_error_rules(c);
    add_pod_conversions(c);
    add_catalogue_conversions(c);
    add_connection_conversions(c);
    add_model_conversions(c);
    add_service_conversions(c);
    c.build();
}

}  // namespace helmline
