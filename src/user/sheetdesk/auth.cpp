// The authorisation of a prediction step before it runs on this machine: a
// step without a model token gets one from the console of the cluster region
// that serves its prediction address, found by the one host rule.
#include "sheetdesk.hpp"

#include "addresses.hpp"

namespace sheetdesk {
namespace {

py::object auth_ok() {
    py::kwargs kw;
    kw["success"] = true;
    return op_result(kw);
}

// The host of the prediction address (its network location `location`) as
// the one host rule compares it with a region's host_dns (tc::host_key):
// case, a trailing ".", an IDN name in either form, an IP address in its
// short form and the default port of its scheme aside.
py::object predict_host_key(py::handle parts, py::handle location) {
    py::str scheme = tc::lower(tc::to_text(tc::attr(parts, "scheme")));
    bool web = scheme.equal(py::str("http")) || scheme.equal(py::str("https"));
    return tc::host_key(web ? py::object(scheme + py::str("://") + py::reinterpret_borrow<py::str>(location))
                            : py::reinterpret_borrow<py::object>(location));
}

// The value under `key`, or a null object when the parameters lack it.
py::object auth_param(py::handle params, py::handle key) {
    if (!contains(params, key)) return py::object();
    return py::reinterpret_borrow<py::object>(params[key]);
}

py::object handle_auth(py::handle step) {
    if (!equals(tc::attr(step, "step_type"), step_type("PREDICT_API"))) return py::make_tuple(step, auth_ok());
    py::object params = tc::attr(step, "step_params");
    py::object token = auth_param(params, step_param("PREDICT_API_TOKEN"));
    if (token && !token.is_none()) return py::make_tuple(step, auth_ok());
    py::object model_id = auth_param(params, step_param("PREDICT_API_MODEL_ID"));
    tc::host_assert(static_cast<bool>(model_id), "Either a api token or model id must be provided");
    py::object url = auth_param(params, step_param("PREDICT_API_URL"));
    tc::host_assert(static_cast<bool>(url), "Predict api url must be provided");
    if (!url) url = py::none();  // only under -O
    if (!url.is_none() && !PyUnicode_Check(url.ptr())) {
        tc::raise(PyExc_TypeError, "expected str for the prediction url, got " +
                                       std::string(Py_TYPE(url.ptr())->tp_name));
    }
    py::object parts = url.is_none() ? py::object(py::none()) : tc::lookup("urllib.parse", "urlsplit")(url);
    py::object location = url.is_none() ? py::object(py::str("")) : tc::attr(parts, "netloc");
    tc::host_assert(tc::chars(location).length > 0, "Could not locate predict api dns");
    py::object number = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(
        model_id ? model_id : py::none());
    py::object region;
    py::object wanted = parts.is_none() ? tc::host_key(location) : predict_host_key(parts, location);
    for (py::handle candidate : tc::lookup("tarvenacore.skyatlas", "CloudRegions").attr("get_k8s_regions")()) {
        py::object dns = tc::attr(tc::attr(candidate, "k8s_config"), "host_dns");
        if (PyUnicode_Check(dns.ptr()) && tc::host_key(dns).equal(wanted)) {
            region = py::reinterpret_borrow<py::object>(candidate);
            break;
        }
    }
    if (!region) {
        py::kwargs kw;
        kw["error"] = true;
        kw["msg"] = py::str("Unable to predict from url : ") + url + py::str(" \nYou need to login for https://") +
                    location + py::str(" \nEnter your credentials from settings.");
        return py::make_tuple(step, op_result(kw));
    }
    py::object client = tc::lookup("tarvenacore.helmline", "K8sConsoleClient")(py::arg("region") = region);
    auto [new_token, result] =
        tc::unpack2(client.attr("get_model_token")(py::arg("model_id") = number, py::arg("upload") = false));
    if (!tc::truthy(tc::attr(result, "success"))) return py::make_tuple(step, result);
    params[step_param("PREDICT_API_TOKEN")] = new_token;
    return py::make_tuple(step, auth_ok());
}

}  // namespace

void add_auth(tc::ClassBuilder& c) {
    c.staticmethod("_handle_auth", {{"step", tc::Type::cls("tarvenacore.steps", "Step")}}, handle_auth,
                   "The step and a result. A prediction step without a token gets the model token from the "
                   "console of the first configured cluster region whose host serves its prediction address (hosts "
                   "compared by the host rule); every "
                   "other step passes unchanged.");
}

}  // namespace sheetdesk
