/*
 * Keeps requests from resending a form to another origin: a response hook removes the Location
 * header before requests looks for it, and is_redirect_reply lets the caller recognise the
 * redirect that comes back instead.
 */
#include "forms.hpp"

#include "addresses.hpp"
#include "function.hpp"
#include "runtime.hpp"

namespace tc {
namespace {

py::object keep_form_on_host(py::handle response) {
    py::object status = attr(response, "status_code");
    // These two statuses make requests repeat the method and body.
    if (!(status.equal(py::int_(307)) || status.equal(py::int_(308)))) return py::none();
    py::object headers = attr(response, "headers");
    if (!headers.contains(py::str("location"))) return py::none();
    // Location may be relative: "/next" resolves against the reply's URL and so keeps its origin.
    py::object target = lookup("urllib.parse", "urljoin")(attr(response, "url"), headers[py::str("location")]);
    py::object sent_to = attr(attr(response, "request"), "url");
    if (!origin_of(target).equal(origin_of(sent_to))) headers.attr("__delitem__")(py::str("location"));
    return py::none();
}

}  // namespace

py::dict form_redirect_hooks(const char* module) {
    py::dict hooks;
    hooks["response"] = make_function(
        module, "_keep_form_on_host", "_keep_form_on_host", {"response"},
        [](py::handle response, const Args&) { return keep_form_on_host(response); },
        "Drops the Location of a 307 or 308 redirect to another host, so a form is never resent there.", VAR_KW);
    return hooks;
}

bool is_redirect_reply(py::handle reply) {
    py::object status = attr(reply, "status_code");
    // The integer check comes first, so a status of another type is never compared.
    return PyLong_Check(status.ptr()) && status >= py::int_(300) && status <= py::int_(399);
}

}  // namespace tc
