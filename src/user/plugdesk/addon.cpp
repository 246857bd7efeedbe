// AddOn: one external service of a cluster region (a workflow, experiment
// tracking or observability service) under its key, name, kind and address,
// printed through the CSV row view and opened in the user's web browser.
//
// Every property reads the wrapped record at the moment of the call.
#include "plugdesk.hpp"

#include "csvrow.hpp"

namespace plugdesk {
namespace {

constexpr const char* kHeader = "key,name,service_type,url";

py::object service(py::handle self) { return tc::attr(self, "external_service"); }

void addon_init(py::handle self, py::handle external_service, py::handle region) {
    self.attr("external_service") = external_service;
    self.attr("region") = region;
}

py::object text_field(py::handle self, const char* field) {
    py::object value = tc::attr(service(self), field);
    tc::check_exact(value, &PyUnicode_Type, field, true);
    return value;
}

py::object addon_service_type(py::handle self) {
    py::object value = tc::to_text(tc::attr(tc::attr(service(self), "service_type"), "value"));
    return tc::attr(value, "capitalize")();
}

py::object addon_url(py::handle self) { return tc::attr(service(self), "url"); }

py::object addon_str(py::handle self) {
    py::object key = tc::attr(self, "key");
    py::object name = tc::attr(self, "name");
    py::object service_type = tc::attr(self, "service_type");
    py::object url = tc::attr(self, "url");
    return tc::csv_row({key, name, service_type, url});
}

// Only web addresses are handed to the browser: any other scheme (file:,
// javascript:, a custom handler) is refused, naming the scheme only, since
// the address itself may carry a token.
void addon_open(py::handle self) {
    py::object url = tc::attr(self, "url");
    if (url.is_none() || !tc::truthy(url)) tc::raise(PyExc_ValueError, "Could not locate addon url.");
    py::object scheme = tc::lower(tc::attr(tc::lookup("urllib.parse", "urlsplit")(tc::to_text(url)), "scheme"));
    if (!scheme.equal(py::str("http")) && !scheme.equal(py::str("https"))) {
        tc::raise(PyExc_ValueError, py::str("Add-on addresses are opened only over http or https, not over "
                                            "the scheme '{}'").format(scheme));
    }
    tc::attr(tc::lookup("tarvenacore.util", "BrowserHelper"), "smart_open")(tc::attr(self, "url"));
}

}  // namespace

void register_addon(py::module_& m) {
    tc::ClassBuilder c(m, "AddOn");
    c.doc("A read-only view of one external service of a cluster region (an add-on): key, name, kind and "
          "address, printed as a CSV row and opened in the web browser.");
    c.attr("logger", m.attr("get_logger")(tc::attr(m.attr("Log"), "SDK")));
    c.init({"external_service", "region"}, addon_init,
           "An add-on over the service record and the region that listed it; neither is checked.");
    c.method("get_csv_header", {}, [](py::handle) { return py::str(kHeader); },
             "The CSV header: \"key,name,service_type,url\".");
    c.method("__str__", {}, addon_str, "The CSV row of key, name, service_type and url.");
    c.method("__repr__", {}, [](py::handle self) { return tc::csv_repr(self, "Addon"); },
             "One 'field: value' line per CSV field; the CSV row when a value holds a comma.");
    c.property("key", [](py::handle self) { return text_field(self, "key"); }, nullptr, "The service's key.");
    c.property("name", [](py::handle self) { return text_field(self, "name"); }, nullptr, "The service's name.");
    c.property("service_type", addon_service_type, nullptr,
               "The service's kind, first letter upper case and the rest lower case (\"Mlflow\").");
    c.property("url", addon_url, nullptr, "The service's address, or None.");
    c.method("open", {}, addon_open,
             "Shows the service's address in the web browser (http and https only); ValueError without one.");
    c.build();
}

}  // namespace plugdesk
