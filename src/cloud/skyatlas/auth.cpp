// Cloud credentials: the abstract CloudAuth, LocalCloudAuth (the local cloud
// needs none), AWSCloudAuth (an AWS key pair, or a named AWS profile whose keys
// are loaded through the AWS SDK when first needed) and CloudAuthFactory,
// which rebuilds credentials from their dictionary form.
//
// The secret access key and the session token never appear in a text form.
#include "skyatlas.hpp"

#include "cloudcalls.hpp"

namespace skyatlas {
namespace {

// Shown in place of a secret that is set, whatever its value and length.
constexpr const char* kMask = "********";

py::object masked(py::handle secret) {
    return secret.is_none() ? py::str("None") : py::str(kMask);
}

// The text of a dictionary value: text as it is, None kept, anything else str().
py::object text_or_none(py::handle v) {
    if (v.is_none()) return py::none();
    return tc::to_text(v);
}

// Loads the three key fields of an AWSCloudAuth from its profile. A fresh SDK
// session is opened on every call; a failure leaves the fields as they were.
void populate_keys_from_profile(py::handle self) {
    if (!tc::truthy(tc::attr(self, "_needs_populating_access_key")())) return;
    py::object session = tc::aws_profile_session(tc::attr(self, "aws_profile"));
    py::object access_key, secret_key, token;
    try {
        py::object creds = tc::aws_credentials(session);
        tc::host_assert(py::isinstance(creds, tc::lookup("botocore.credentials", "Credentials")));
        // read all three first, so that a refresh failing half-way changes tc::answer_none<1>
        access_key = tc::attr(creds, "access_key");
        secret_key = tc::attr(creds, "secret_key");
        token = tc::attr(creds, "token");
    } catch (py::error_already_set& e) {
        if (!e.matches(tc::lookup("botocore.exceptions", "SSOTokenLoadError")) &&
            !e.matches(tc::lookup("botocore.exceptions", "UnauthorizedSSOTokenError"))) {
            throw;
        }
        py::object cause = e.value();
        py::object err = tc::lookup(kModule, "SSOError")(cause);
        PyException_SetCause(err.ptr(), cause.inc_ref().ptr());    // steals
        PyException_SetContext(err.ptr(), cause.inc_ref().ptr());  // steals
        tc::raise_object(err);
    }
    self.attr("_aws_access_key_id") = access_key;
    self.attr("_aws_secret_access_key") = secret_key;
    self.attr("_aws_session_token") = token;
}

// A key property: the private field, loaded from the profile first when unset.
py::object key_with_loading(py::handle self, const char* field) {
    py::object v = tc::attr(self, field);
    if (!v.is_none()) return v;
    tc::attr(self, "_populate_keys_from_profile")();
    return tc::attr(self, field);
}

py::object not_implemented(py::handle) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}


// ---- LocalCloudAuth ---------------------------------------------------------

void local_init(py::handle self) { self.attr("cloud") = py::str("local"); }

py::object local_to_dict(py::handle self) {
    py::dict d;
    d["cloud"] = tc::attr(self, "cloud");
    return d;
}

py::object local_text(py::handle) { return py::str("Local Cloud Auth - none needed"); }

py::object always_ready(py::handle) { return py::bool_(true); }

// ---- AWSCloudAuth -----------------------------------------------------------

void aws_init(py::handle self, py::handle aws_access_key_id, py::handle aws_secret_access_key,
              py::handle aws_session_token, py::handle aws_profile) {
    self.attr("cloud") = py::str("AWS");
    self.attr("aws_profile") = aws_profile;
    self.attr("_aws_access_key_id") = aws_access_key_id;
    self.attr("_aws_secret_access_key") = aws_secret_access_key;
    self.attr("_aws_session_token") = aws_session_token;
}

void aws_get_ready(py::handle self) { tc::attr(self, "_populate_keys_from_profile")(); }

py::object aws_is_ready(py::handle self) {
    return py::bool_(!tc::attr(self, "_aws_access_key_id").is_none() &&
                     !tc::attr(self, "_aws_secret_access_key").is_none());
}

py::object aws_access_key_id(py::handle self) { return key_with_loading(self, "_aws_access_key_id"); }

py::object aws_secret_access_key(py::handle self) { return key_with_loading(self, "_aws_secret_access_key"); }

py::object aws_session_token(py::handle self) { return tc::attr(self, "_aws_session_token"); }

py::object aws_to_dict(py::handle self) {
    py::dict d;
    d["cloud"] = tc::attr(self, "cloud");
    d["aws_access_key_id"] = tc::attr(self, "aws_access_key_id");
    d["aws_secret_access_key"] = tc::attr(self, "aws_secret_access_key");
    d["aws_session_token"] = tc::attr(self, "aws_session_token");
    d["aws_profile"] = tc::attr(self, "aws_profile");
    return d;
}

py::object aws_text(py::handle self) {
    py::object key_id = tc::attr(self, "aws_access_key_id");
    py::object secret = masked(tc::attr(self, "aws_secret_access_key"));
    py::object token = masked(tc::attr(self, "aws_session_token"));
    return py::str("aws_access_key_id: {} - aws_secret_access_key: {} - aws_session_token : {} - aws_profile: {}")
        .format(key_id, secret, token, tc::attr(self, "aws_profile"));
}

py::object needs_populating_access_key(py::handle self) {
    return py::bool_(!tc::attr(self, "aws_profile").is_none());
}

// ---- CloudAuthFactory -------------------------------------------------------

py::object auth_from_dict(py::handle d) {
    py::str cloud = tc::to_text(d[py::str("cloud")]);
    if (tc::text_equal(tc::upper(cloud), py::str("AWS"))) {
        py::object key_id = text_or_none(d[py::str("aws_access_key_id")]);
        py::object secret = text_or_none(d[py::str("aws_secret_access_key")]);
        py::object token = text_or_none(d[py::str("aws_session_token")]);
        py::object profile = text_or_none(d[py::str("aws_profile")]);
        return tc::lookup(kModule, "AWSCloudAuth")(
            py::arg("aws_access_key_id") = key_id, py::arg("aws_secret_access_key") = secret,
            py::arg("aws_session_token") = token, py::arg("aws_profile") = profile);
    }
    if (tc::text_equal(tc::lower(cloud), py::str("local"))) return tc::lookup(kModule, "LocalCloudAuth")();
    tc::raise_object(py::handle(PyExc_SystemError)(py::str("Unknown cloud {}").format(cloud)));
}

py::object register_base(py::module_& m) {
    tc::ClassBuilder base(m, "CloudAuth", py::make_tuple(m.attr("ABC")), tc::abc_meta());
    base.abstract_method("to_dict", {}, not_implemented, "The credentials' dictionary form.");
    base.abstract_method("get_ready", {}, tc::answer_none<1>, "Prepares the credentials for use.");
    base.abstract_property("is_ready", tc::answer_none<1>, "Whether the credentials can be used.");
    return base.build();
}

void register_local(py::module_& m, py::handle cloud_auth) {
    tc::ClassBuilder local(m, "LocalCloudAuth", py::make_tuple(cloud_auth), tc::abc_meta());
    local.doc("Credentials of the local machine, which needs none: always ready.");
    local.init({}, local_init, "Credentials of the local cloud, which needs none.");
    local.method("to_dict", {}, local_to_dict, "{\"cloud\": \"local\"}");
    local.method("__str__", {}, local_text);
    local.method("get_ready", {}, tc::answer_none<1>, "Nothing to prepare.");
    local.property("is_ready", always_ready, nullptr, "Always true.");
    local.build();
}

void register_aws(py::module_& m, py::handle cloud_auth) {
    tc::ClassBuilder aws(m, "AWSCloudAuth", py::make_tuple(cloud_auth), tc::abc_meta());
    aws.doc("Credentials of an AWS account: access keys (with an optional session token), or a named AWS "
            "profile whose keys are loaded when first needed.");
    aws.init({tc::opt("aws_access_key_id", tc::Str), tc::opt("aws_secret_access_key", tc::Str),
              tc::opt("aws_session_token", tc::Str), tc::opt("aws_profile", tc::Str)},
             aws_init,
             "AWS credentials: a key pair (with an optional session token) or the name of an AWS profile "
             "whose keys are loaded when first needed.");
    aws.method("get_ready", {}, aws_get_ready, "Loads the keys of the profile, when one is set (again on every call).");
    aws.property("is_ready", aws_is_ready, nullptr,
                 "Whether an access key id and a secret access key are held; never loads.");
    aws.property("aws_access_key_id", aws_access_key_id, nullptr,
                 "The access key id, loaded from the profile first when not held.");
    aws.property("aws_secret_access_key", aws_secret_access_key, nullptr,
                 "The secret access key, loaded from the profile first when not held.");
    aws.property("aws_session_token", aws_session_token, nullptr, "The session token as held; never loads.");
    aws.method("to_dict", {}, aws_to_dict,
               "The credentials' dictionary (the keys are read through the properties, so a profile is loaded first).");
    aws.method("__str__", {}, aws_text);
    aws.method("_populate_keys_from_profile", {}, populate_keys_from_profile,
               "Fills the three key fields from aws_profile; SSOError when its single sign-on token cannot be used.");
    aws.method("_needs_populating_access_key", {}, needs_populating_access_key,
               "Whether the keys come from a profile (one is named, the empty name included).");
    aws.build();
}

}  // namespace

void register_auth(py::module_& m) {
    py::object cloud_auth = register_base(m);
    register_local(m, cloud_auth);
    register_aws(m, cloud_auth);

    tc::ClassBuilder factory(m, "CloudAuthFactory");
    factory.doc("Rebuilds credentials from their dictionary form; used through its static operation only.");
    factory.staticmethod("from_dict", {{"d", tc::Dict}}, auth_from_dict,
                         "Credentials rebuilt from their dictionary, chosen by its \"cloud\" entry.");
    factory.build();
}

}  // namespace skyatlas
