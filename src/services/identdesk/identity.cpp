// The caller's identity (with its error-to-result rules) and the lookup of an
// IAM user, and the readers that turn AWS replies into CloudUser records.
#include "identdesk.hpp"

namespace identdesk {

namespace {

// These texts are both logged and returned as the result's msg; the first two are replaced in the
// result, though not in the log, when the AWS reply carries a usable message.
constexpr const char* kSsoText = "UnauthorizedSSOTokenError occurred.";
constexpr const char* kDeniedText = "Provided security credentials did not work";
constexpr const char* kOtherText = "An error occurred. Please check your credentials and try again";

// Looks the exception class up by name at call time, so botocore is needed only once something has
// failed. A check that itself errors gives -1 and counts as no match.
bool identity_is(py::error_already_set& e, const char* module, const char* name) {
    py::object cls = tc::lookup(module, name);
    return PyObject_IsInstance(e.value().ptr(), cls.ptr()) == 1;
}

// The "Error" entry of the failure's parsed reply, or None.
py::object identity_error_entry(py::error_already_set& e) {
    // Not every exception has a response attribute: ClientError carries the parsed reply, while
    // others fall back to None here.
    py::object response = py::getattr(e.value(), "response", py::none());
    if (!PyDict_Check(response.ptr())) return py::none();
    py::object entry = response.attr("get")("Error");
    return PyDict_Check(entry.ptr()) ? entry : py::none();
}

py::object cloud_user(py::handle username, py::handle account_id) {
    return tc::lookup("tarvenacore.identdesk", "CloudUser")(username, account_id);
}

}  // namespace

// Returns a pair in both cases, user first and result second, so callers can unpack it without
// checking for failure beforehand.
py::object who_am_i(py::handle self) {
    py::object logger = logger_of(self);
    try {
        py::object reply = tc::attr(self, "sts_client").attr("get_caller_identity")();
        // Inside the try, so a reply that cannot be read also ends as an error result instead of
        // raising.
        py::object user = tc::attr(self, "_get_user_from_aws_sts_response_dict")(reply);
        return py::make_tuple(user, op_result()(py::arg("success") = true));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        if (identity_is(e, "botocore.exceptions", "SSOTokenLoadError") ||
            identity_is(e, "botocore.exceptions", "UnauthorizedSSOTokenError")) {
            tc::log(logger, "error", kSsoText, /*exc_info=*/true);
            py::object msg = py::str(kSsoText);
            py::object entry = identity_error_entry(e);
            // AWS's own message is used only when the entry has both Code and Message; otherwise
            // the fixed text stays.
            if (!entry.is_none() && entry.contains("Code") && entry.contains("Message")) msg = entry[py::str("Message")];
            return py::make_tuple(py::none(), op_result()(py::arg("error") = true, py::arg("msg") = msg,
                                                          py::arg("error_code") = error_code("SSO_ERROR")));
        }
        if (identity_is(e, "botocore.exceptions", "ClientError")) {
            tc::log(logger, "error", kDeniedText, /*exc_info=*/true);
            py::object msg = py::str(kDeniedText);
            py::object entry = identity_error_entry(e);
            // Every ClientError gets the ACCESS_DENIED code, but only the "AccessDenied" code
            // brings AWS's message along. A reply with code "Throttling", for example, keeps the
            // fixed text.
            if (!entry.is_none() && entry.contains("Message") &&
                entry.attr("get")("Code").equal(py::str("AccessDenied"))) {
                msg = entry[py::str("Message")];
            }
            return py::make_tuple(py::none(), op_result()(py::arg("error") = true, py::arg("msg") = msg,
                                                          py::arg("error_code") = error_code("ACCESS_DENIED")));
        }
        tc::log(logger, "error", kOtherText, /*exc_info=*/true);
        return py::make_tuple(py::none(), op_result()(py::arg("msg") = kOtherText, py::arg("exc_info") = true));
    }
}

py::object get_user(py::handle self, py::handle user_name) {
    py::object logger = logger_of(self);
    try {
        py::object reply = iam(self).attr("get_user")(py::arg("UserName") = user_name);
        tc::log(logger, "debug", py::str("AWS user ") + tc::to_text(user_name) + py::str(" exists"));
        return tc::attr(self, "_get_user_from_aws_user_dict")(reply[py::str("User")]);
    } catch (py::error_already_set& e) {
        // Only a missing user becomes None. A refused request or a network failure is rethrown, so
        // None can be relied on to mean that IAM has no such user.
        if (tc::must_propagate(e) || !is_no_such_entity(self, e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger, "error", py::str("AWS user ") + tc::to_text(user_name) + py::str(" not exists"),
                /*exc_info=*/true);
        return py::none();
    }
}

py::object user_from_sts(py::handle response_dict) {
    py::str account = tc::to_text(response_dict[py::str("Account")]);
    py::str arn = tc::to_text(response_dict[py::str("Arn")]);
    py::object p = tc::lookup("tarvenacore.util", "CoreTextUtil").attr("get_last_index_of")(arn, "/");
    py::object name;
    // Both None and -1 are taken as "no slash found".
    if (p.is_none() || p.equal(py::int_(-1))) {
        // an ARN without "/" (an account's root user): the text after its last ":"
        name = arn.attr("rsplit")(":", 1)[py::int_(-1)];
    } else {
        // Starts one past the slash: in "arn:aws:iam::123456789012:user/ann" the slash is at index
        // 30 and the length is 34, so the slice 31 to 34 gives "ann". With a path, as in
        // "user/team/ann", the last slash still leaves "ann".
        name = arn[py::slice(py::int_(p + py::int_(1)).cast<py::ssize_t>(), static_cast<py::ssize_t>(py::len(arn)), 1)];
    }
    return cloud_user(name, account);
}

py::object user_from_iam(py::handle user_dict) {
    py::str name = tc::to_text(user_dict[py::str("UserName")]);
    // Stays None when the pattern below does not match; the record is then made without an
    // account.
    py::object account = py::none();
    py::str arn = tc::to_text(user_dict[py::str("Arn")]);
    // The group captures the digits between "iam::" and the next colon, so
    // "arn:aws:iam::123456789012:user/ann" gives "123456789012".
    py::object match = tc::lookup("re", "search")("arn:aws:iam::(\\d+):", arn);
    if (!match.is_none()) account = match.attr("group")(1);
    return cloud_user(name, account);
}

}  // namespace identdesk
