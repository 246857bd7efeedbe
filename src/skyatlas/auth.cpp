// Cloud credentials: the abstract CloudAuth, LocalCloudAuth (the local cloud
// needs none), AWSCloudAuth (an AWS key pair, or a named AWS profile whose keys
// are loaded through the AWS SDK when first needed) and CloudAuthFactory,
// which rebuilds credentials from their dictionary form.
//
// The secret access key and the session token never appear in a text form.
#include "skyatlas.hpp"

namespace skyatlas {
namespace {

// Shown in place of a secret that is set, whatever its value and length.
constexpr const char* kMask = "********";

// Only None counts as unset, so an empty secret is masked too and the text tells no more than
// whether a value is held.
py::object masked(py::handle secret) {
    return secret.is_none() ? py::str("None") : py::str(kMask);
}

// The text of a dictionary value: text as it is, None kept, anything else str().
py::object text_or_none(py::handle v) {
    // None must survive here: the constructor accepts it, and key_with_loading loads from the
    // profile only for a field that is None. The text "None" would pass for a held key.
    if (v.is_none()) return py::none();
    return tc::to_text(v);
}

// Loads the three key fields of an AWSCloudAuth from its profile. A fresh SDK
// session is opened on every call; a failure leaves the fields as they were.
void populate_keys_from_profile(py::handle self) {
    // Asked through the Python attribute, so a derived class can answer differently. Without a
    // profile this returns at once and a key pair given by the caller stays untouched.
    if (!tc::truthy(tc::attr(self, "_needs_populating_access_key")())) return;
    // Opened outside the try block, so an error raised while the session is made, such as an
    // unknown profile name, reaches the caller as it is and never becomes an SSOError.
    py::object session = tc::lookup("boto3", "Session")(py::arg("profile_name") = tc::attr(self, "aws_profile"));
    py::object access_key, secret_key, token;
    try {
        py::object creds = tc::attr(session, "get_credentials")();
        // PyObject_IsInstance gives -1 with a Python error set, which must be handled before the
        // assertion because -1 would also pass the test for non-zero. boto3 answers None when it
        // finds no credentials, and None is not an instance.
        int ok = PyObject_IsInstance(creds.ptr(), tc::lookup("botocore.credentials", "Credentials").ptr());
        if (ok < 0) throw py::error_already_set();
        tc::host_assert(ok != 0);
        // read all three first, so that a refresh failing half-way changes nothing
        access_key = tc::attr(creds, "access_key");
        secret_key = tc::attr(creds, "secret_key");
        token = tc::attr(creds, "token");
    } catch (py::error_already_set& e) {
        // Only the two single sign-on errors are translated; any other Python error travels on
        // with its own type. The botocore classes are looked up here, so the normal path does not
        // need them.
        if (!e.matches(tc::lookup("botocore.exceptions", "SSOTokenLoadError")) &&
            !e.matches(tc::lookup("botocore.exceptions", "UnauthorizedSSOTokenError"))) {
            throw;
        }
        // The botocore exception becomes the argument of the SSOError as well as its cause, so its
        // message stays readable in both places.
        py::object cause = e.value();
        py::object err = own("SSOError")(cause);
        // Each setter takes over one reference while `cause` still releases its own, hence one
        // inc_ref per call. Together they leave the error as `raise SSOError(e) from e` inside an
        // except block would.
        PyException_SetCause(err.ptr(), cause.inc_ref().ptr());    // steals
        PyException_SetContext(err.ptr(), cause.inc_ref().ptr());  // steals
        // Control must not come back from this call: on this path the three objects may still be
        // null, and the assignments below would store them.
        tc::raise_object(err);
    }
    // The private fields are written because the public key properties are registered without a
    // setter.
    self.attr("_aws_access_key_id") = access_key;
    self.attr("_aws_secret_access_key") = secret_key;
    self.attr("_aws_session_token") = token;
}

// A key property: the private field, loaded from the profile first when unset.
py::object key_with_loading(py::handle self, const char* field) {
    // Reads the field again after loading instead of keeping a loaded value. With no profile set
    // the loading does nothing, so the second read gives None again. A held key is returned with
    // no look at the profile; fetching newer keys takes a get_ready call.
    py::object v = tc::attr(self, field);
    if (!v.is_none()) return v;
    // Called through the Python attribute, so an override in a derived class takes effect here
    // too.
    tc::attr(self, "_populate_keys_from_profile")();
    return tc::attr(self, field);
}

}  // namespace

// The ABC name must already be an attribute of the module, and CloudAuth is built first because
// the other two credential classes take it as their base.
void register_auth(py::module_& m) {
    tc::ClassBuilder base(m, "CloudAuth", py::make_tuple(m.attr("ABC")), tc::abc_meta());
    base.abstract_method("to_dict", {}, [](tc::Args&) -> py::object {
        // Raises NotImplementedError without a message; a derived to_dict that calls the base gets
        // this error, whereas the base get_ready just returns None.
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    }, "The credentials' dictionary form.");
    base.abstract_method("get_ready", {}, [](tc::Args&) -> py::object { return py::none(); },
                         "Prepares the credentials for use.");
    base.abstract_property("is_ready", [](tc::Args&) -> py::object { return py::none(); },
                           "Whether the credentials can be used.");
    py::object cloud_auth = base.build();

    tc::ClassBuilder local(m, "LocalCloudAuth", py::make_tuple(cloud_auth), tc::abc_meta());
    local.init({}, [](tc::Args& a) -> py::object {
        a[0].attr("cloud") = py::str("local");
        return py::none();
    }, "Credentials of the local cloud, which needs none.");
    local.method("to_dict", {}, [](tc::Args& a) -> py::object {
        py::dict d;
        d["cloud"] = tc::attr(a[0], "cloud");
        return d;
    }, "{\"cloud\": \"local\"}");
    local.method("__str__", {}, [](tc::Args&) -> py::object { return py::str("Local Cloud Auth - none needed"); });
    local.method("get_ready", {}, [](tc::Args&) -> py::object { return py::none(); }, "Nothing to prepare.");
    local.property("is_ready", [](tc::Args&) -> py::object { return py::bool_(true); }, nullptr, "Always true.");
    local.build();

    tc::ClassBuilder aws(m, "AWSCloudAuth", py::make_tuple(cloud_auth), tc::abc_meta());
    aws.init({tc::opt("aws_access_key_id"), tc::opt("aws_secret_access_key"), tc::opt("aws_session_token"),
              tc::opt("aws_profile")},
             [](tc::Args& a) -> py::object {
        // Position 0 is self, so the parameters start at 1. Each one may be None, even all four
        // together; such an object is simply not ready.
        tc::check_str(a[1], "aws_access_key_id", true);
        tc::check_str(a[2], "aws_secret_access_key", true);
        tc::check_str(a[3], "aws_session_token", true);
        tc::check_str(a[4], "aws_profile", true);
        py::handle self = a[0];
        self.attr("cloud") = py::str("AWS");
        // Nothing is loaded here. When keys and a profile are both given, the properties return
        // the given keys until get_ready replaces them with those of the profile.
        self.attr("aws_profile") = a[4];
        self.attr("_aws_access_key_id") = a[1];
        self.attr("_aws_secret_access_key") = a[2];
        self.attr("_aws_session_token") = a[3];
        return py::none();
    }, "AWS credentials: a key pair (with an optional session token) or the name of an AWS profile "
       "whose keys are loaded when first needed.");
    aws.method("get_ready", {}, [](tc::Args& a) -> py::object {
        tc::attr(a[0], "_populate_keys_from_profile")();
        return py::none();
    }, "Loads the keys of the profile, when one is set (again on every call).");
    aws.property("is_ready", [](tc::Args& a) -> py::object {
        // The session token is left out because a long-lived key pair has none. With only a
        // profile given, the answer stays false until a load has filled the fields.
        return py::bool_(!tc::attr(a[0], "_aws_access_key_id").is_none() &&
                         !tc::attr(a[0], "_aws_secret_access_key").is_none());
    }, nullptr, "Whether an access key id and a secret access key are held; never loads.");
    aws.property("aws_access_key_id", [](tc::Args& a) { return key_with_loading(a[0], "_aws_access_key_id"); },
                 nullptr, "The access key id, loaded from the profile first when not held.");
    aws.property("aws_secret_access_key",
                 [](tc::Args& a) { return key_with_loading(a[0], "_aws_secret_access_key"); }, nullptr,
                 "The secret access key, loaded from the profile first when not held.");
    // For a profile this is None until a key has been read or get_ready has run, so callers should
    // read the access key id first.
    aws.property("aws_session_token", [](tc::Args& a) { return tc::attr(a[0], "_aws_session_token"); }, nullptr,
                 "The session token as held; never loads.");
    aws.method("to_dict", {}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        py::dict d;
        d["cloud"] = tc::attr(self, "cloud");
        // Reading the key id first matters: it triggers the load that also fills the token read
        // below. The values are unmasked, since from_dict rebuilds credentials from them.
        d["aws_access_key_id"] = tc::attr(self, "aws_access_key_id");
        d["aws_secret_access_key"] = tc::attr(self, "aws_secret_access_key");
        d["aws_session_token"] = tc::attr(self, "aws_session_token");
        d["aws_profile"] = tc::attr(self, "aws_profile");
        return d;
    }, "The credentials' dictionary (the keys are read through the properties, so a profile is loaded first).");
    aws.method("__str__", {}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        // Reading the key id may open an SDK session, so even turning the object into text can
        // raise SSOError. It also comes before the token for the same reason as in to_dict.
        py::object key_id = tc::attr(self, "aws_access_key_id");
        py::object secret = masked(tc::attr(self, "aws_secret_access_key"));
        py::object token = masked(tc::attr(self, "aws_session_token"));
        return py::str("aws_access_key_id: {} - aws_secret_access_key: {} - aws_session_token : {} - aws_profile: {}")
            .format(key_id, secret, token, tc::attr(self, "aws_profile"));
    });
    aws.method("_populate_keys_from_profile", {}, [](tc::Args& a) -> py::object {
        populate_keys_from_profile(a[0]);
        return py::none();
    }, "Fills the three key fields from aws_profile; SSOError when its single sign-on token cannot be used.");
    aws.method("_needs_populating_access_key", {}, [](tc::Args& a) -> py::object {
        return py::bool_(!tc::attr(a[0], "aws_profile").is_none());
    }, "Whether the keys come from a profile (one is named, the empty name included).");
    aws.build();

    tc::ClassBuilder factory(m, "CloudAuthFactory");
    factory.staticmethod("from_dict", {"d"}, [](tc::Args& a) -> py::object {
        tc::check_dict(a[0], "d");
        py::dict d = py::reinterpret_borrow<py::dict>(a[0]);
        // Indexing raises KeyError for an absent entry, so "cloud" is required, and for AWS the
        // four entries below as well, even where their value is None.
        py::str cloud = tc::to_text(d[py::str("cloud")]);
        // Upper or lower case makes no difference: "aws" and "Aws" both match here.
        if (tc::text_equal(tc::upper(cloud), py::str("AWS"))) {
            py::object key_id = text_or_none(d[py::str("aws_access_key_id")]);
            py::object secret = text_or_none(d[py::str("aws_secret_access_key")]);
            py::object token = text_or_none(d[py::str("aws_session_token")]);
            py::object profile = text_or_none(d[py::str("aws_profile")]);
            // The dictionary of a profile's credentials holds the loaded keys and the profile
            // name, so the rebuilt object uses those keys without a session until get_ready is
            // called.
            return own("AWSCloudAuth")(py::arg("aws_access_key_id") = key_id, py::arg("aws_secret_access_key") = secret,
                                       py::arg("aws_session_token") = token, py::arg("aws_profile") = profile);
        }
        if (tc::text_equal(tc::lower(cloud), py::str("local"))) return own("LocalCloudAuth")();
        // The message shows the cloud name in the caller's spelling. The lambda has no return
        // after this line, so the call must end by throwing.
        tc::raise_object(py::handle(PyExc_SystemError)(py::str("Unknown cloud {}").format(cloud)));
    }, "Credentials rebuilt from their dictionary, chosen by its \"cloud\" entry.");
    factory.build();
}

}  // namespace skyatlas
