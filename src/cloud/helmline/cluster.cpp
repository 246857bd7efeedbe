// The cluster definition read at login, and the two password operations.
//
// Unlike the other endpoints, these catch every failure once their URL is
// built (no connection, the time-out, an unreadable definition): it is logged
// with its trace and comes back as an error OPResult. Their request bodies
// carry passwords and are never logged.
#include "helmline.hpp"

namespace helmline {
namespace {

// The error result of a failure caught while `e` is handled: logged as
// `log_text` with its trace, returned with `msg` and the failure in the details.
py::object caught_result(py::handle self, py::error_already_set& e, py::object log_text, py::object msg) {
    tc::HandledScope scope(e);
    tc::log(logger_of(self), "error", log_text, true);
    return own("OPResult")(py::arg("error") = true, py::arg("msg") = msg, py::arg("exc_info") = true,
                           py::arg("exc_msg_in_details_only") = true);
}

py::object cluster_definition(py::handle self) {
    py::object url = api_url(self, "central/clusterdefinition/");
    try {
        py::object reply = send(self, "get", url);
        if (!reply_ok(reply)) {
            return py::make_tuple(py::none(), error_result(self, reply, "Could not get kubernetes cluster metadata."));
        }
        py::object body = reply_object(reply);
        py::object definition = own("K8sClusterDefinition")();
        if (body.contains("NAME")) definition.attr("name") = body[py::str("NAME")];
        if (body.contains("REGION_NAME")) definition.attr("region_name") = body[py::str("REGION_NAME")];
        return py::make_tuple(definition, success_result());
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        py::object host = tc::to_text(tc::attr(tc::attr(tc::attr(self, "region"), "k8s_config"), "host_dns"));
        return py::make_tuple(py::none(),
                              caught_result(self, e, py::str("Could not load k8s details for ") + host,
                                            py::str("Could not load Tarvena AI service information for ") + host));
    }
}

// POST a password form; the reply text is the success message. The form is
// never resent to another host: such a redirect is a failed reply.
py::object post_password(py::handle self, const char* path, const Form& form, const char* failure) {
    py::object url = api_url(self, path);
    try {
        py::object reply = send(self, "post", url, form.pairs(), py::handle(), py::object(), py::handle(),
                                py::handle(), tc::form_redirect_hooks(kModule));
        if (!reply_ok(reply) || tc::is_redirect_reply(reply)) return error_result(self, reply, failure);
        py::object text = tc::scrub(tc::attr(reply, "text"), client_secrets(self, py::handle(), form.pairs()));
        return own("OPResult")(py::arg("success") = true, py::arg("msg") = text);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return caught_result(self, e, py::str(failure), py::str(failure));
    }
}

py::object change_password(py::handle self, py::handle email, py::handle old_password, py::handle new_password) {
    Form form;
    form.add("email", email).add("old_password", old_password).add("new_password", new_password);
    return post_password(self, "auth/change/", form, "Could not change password");
}

py::object reset_password(py::handle self, py::handle email, py::handle temp_code, py::handle new_password) {
    Form form;
    form.add("email", email);
    // the code and the new password travel together or not at all
    if (!temp_code.is_none() && tc::truthy(temp_code) && !new_password.is_none() && tc::truthy(new_password)) {
        form.add("temp_code", temp_code).add("new_password", new_password);
    }
    return post_password(self, "auth/reset/", form, "Could not reset password");
}

}  // namespace

void add_cluster_operations(tc::ClassBuilder& c) {
    c.method("get_cluster_definition", {}, cluster_definition,
             "(K8sClusterDefinition or None, OPResult): the cluster's 'NAME' and 'REGION_NAME'.");
    c.method("change_password",
             {{"email", tc::Str}, {"old_password", tc::Str}, {"new_password", tc::Str}}, change_password,
             "Changes the password of a console account; the success message is the console's reply text.");
    c.method("reset_password",
             {{"email", tc::Str}, {"temp_code", tc::Str.or_none(), py::str("")}, tc::opt("new_password", tc::Str)},
             reset_password,
             "Asks for a password reset of `email`; with a temporary code and a new password, sets the "
             "new password.");
}

}  // namespace helmline
