// CloudConf: the settings record of one AWS account (how it authenticates,
// its region, user name, account id, instance profile and MFA device), its
// settings-section dictionary, and its identity (cloud, region name, profile,
// account id, user name) for hashing and equality.
#include "skysettings.hpp"

namespace skysettings {
namespace {

// The fields in the order the constructor sets them (cloud_auth and the
// region fields follow).
constexpr const char* kPlainFields[] = {"cloud",      "profile",   "account_id",
                                        "user_name",  "access_key", "secret_key",
                                        "instance_profile_name", "mfa_device"};

// The settings-section dictionary: key and field, in the order of the section.
struct DictEntry {
    const char* key;
    const char* field;
};
// One table drives both directions: to_conf_dict reads attribute `field` and writes it under
// `key`, and conf_from_dict reads `key` and passes it as the constructor keyword `field`. The two
// differ only for the region, so a section's "cloud_region" holds the region's name, not the
// resolved cloud_region object.
constexpr DictEntry kDictEntries[] = {
    {"cloud", "cloud"},
    {"cloud_region", "cloud_region_name"},
    {"profile", "profile"},
    {"account_id", "account_id"},
    {"user_name", "user_name"},
    {"access_key", "access_key"},
    {"secret_key", "secret_key"},
    {"instance_profile_name", "instance_profile_name"},
    {"mfa_device", "mfa_device"},
};

// False for None and for anything else that is not a str; the type test comes first, so the length
// is taken only of text.
bool non_empty_text(py::handle v) { return PyUnicode_Check(v.ptr()) && tc::chars(v).length > 0; }

void init(py::handle self, py::handle cloud, py::handle profile, py::handle account_id, py::handle user_name,
          py::handle access_key, py::handle secret_key, py::handle cloud_region_name,
          py::handle instance_profile_name, py::handle mfa_device) {
    // Paired by index with kPlainFields, so both lists must change together. cloud_region_name,
    // which stands between secret_key and instance_profile_name in the parameters, is left out
    // here and set on its own below.
    const py::handle values[] = {cloud, profile, account_id, user_name, access_key, secret_key,
                                 instance_profile_name, mfa_device};
    for (size_t i = 0; i < std::size(kPlainFields); ++i) self.attr(kPlainFields[i]) = values[i];
    self.attr("cloud_auth") = py::none();
    self.attr("cloud_region_name") = cloud_region_name;
    // set_cloud_region returns early without a region name, and this None is then what
    // cloud_region keeps.
    self.attr("cloud_region") = py::none();

    // the region first: a region error wins over missing credentials
    tc::attr(self, "set_skysettings_cloud_region")();

    py::object auth_cls = tc::lookup("tarvenacore.skyatlas", "AWSCloudAuth");
    // A named profile wins even when a key pair is given too. An empty profile counts as none and
    // falls through to the key pair.
    if (non_empty_text(profile)) {
        self.attr("cloud_auth") = auth_cls(py::arg("aws_profile") = profile);
    } else if (!access_key.is_none() && !secret_key.is_none()) {
        self.attr("cloud_auth") =
            auth_cls(py::arg("aws_access_key_id") = access_key, py::arg("aws_secret_access_key") = secret_key);
    } else {
        tc::raise(PyExc_OSError, "AWS local profile or TRV profile is not valid");
    }
}

// Needs cloud and cloud_region_name set on the record already, which is why the constructor calls
// it only after them. Without a name it leaves cloud_region as it was.
void set_cloud_region(py::handle self) {
    py::object name = tc::attr(self, "cloud_region_name");
    if (name.is_none()) return;
    py::object find = tc::attr(tc::lookup("tarvenacore.skyatlas", "CloudRegions"), "find");
    self.attr("cloud_region") = find(tc::attr(self, "cloud"), name);
}

// Fields that are None, empty or not text are left out instead of being written as blanks;
// conf_from_dict reads a missing key back as None, or as "AWS" for the cloud.
py::object to_conf_dict(py::handle self) {
    py::dict out;
    for (const DictEntry& e : kDictEntries) {
        py::object value = tc::attr(self, e.field);
        if (!non_empty_text(value)) continue;
        out[e.key] = std::string_view(e.key) == "secret_key" ? py::object(protect_secret(value)) : value;
    }
    return out;
}

// Keys, instance profile and MFA device stay out: two records that differ only in mfa_device have
// one identity and compare equal.
py::object identity(py::handle self) {
    return py::make_tuple(tc::attr(self, "cloud"), tc::attr(self, "cloud_region_name"), tc::attr(self, "profile"),
                          tc::attr(self, "account_id"), tc::attr(self, "user_name"));
}

py::object hash_of(py::handle self) {
    Py_hash_t h = PyObject_Hash(tc::attr(self, "_CloudConf__key")().ptr());
    // PyObject_Hash returns -1 only on failure, with the Python error set, for instance when a
    // field is unhashable.
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return py::int_(static_cast<long long>(h));
}

// Python salts str hashes per process unless PYTHONHASHSEED fixes them, so this text can differ
// between runs for the same account and suits comparison within one process only.
py::object unique_id(py::handle self) { return py::str(tc::attr(self, "__hash__")()); }

// Compares the unique_id texts, and so goes through __hash__ and the identity tuple. Comparing
// with None or another foreign type raises instead of giving False, so callers must pass a
// CloudConf; instances of subclasses are accepted.
py::object equals(py::handle self, py::handle other) {
    int is_conf = PyObject_IsInstance(other.ptr(), own("CloudConf").ptr());
    if (is_conf < 0) throw py::error_already_set();
    if (!is_conf) tc::raise(PyExc_AttributeError, "'other' must be type of CloudConf");
    return py::bool_(tc::attr(self, "unique_id").equal(tc::attr(other, "unique_id")));
}

}  // namespace

// The record is built by the ordinary constructor, so its rules hold here too: the region is
// resolved, and a section with neither a profile nor a key pair raises OSError.
py::object conf_from_dict(py::handle config_dict, const SectionName& section) {
    if (config_dict.is_none()) return py::none();
    tc::check_instance(config_dict, tc::lookup("builtins", "dict"), "config_dict");  // a record read is a dict
    auto d = py::reinterpret_borrow<py::dict>(config_dict);
    py::dict kwargs;
    for (const DictEntry& e : kDictEntries) {
        py::object value = py::none();
        if (d.contains(e.key)) {
            value = tc::to_text(d[e.key]);
        } else if (std::string_view(e.key) == "cloud") {
            // Every field is passed as an explicit keyword, so a None here would override the
            // constructor's own "AWS" default.
            value = py::str("AWS");
        }
        // section() is called only when there is a secret to reveal, since producing the name may
        // itself read the settings, as it does for the default account.
        if (std::string_view(e.key) == "secret_key" && !value.is_none()) {
            value = reveal_secret(value, section());
        }
        kwargs[e.field] = value;
    }
    return own("CloudConf")(**kwargs);
}

void register_cloud_conf(py::module_& m) {
    tc::ClassBuilder c(m, "CloudConf");
    c.doc("Settings of one AWS account: its credentials (a named AWS profile, or an access key pair) as "
          "an AWSCloudAuth, its region as a CloudRegion, user name, account id, instance profile name and "
          "MFA device. Records with the same cloud, region name, profile, account id and user name are equal.");
    // The arguments stand in the order of init's parameters, which differs from the order of
    // kPlainFields.
    c.init({{"cloud", tc::Str, py::str("AWS")}, tc::opt("profile", tc::Str), tc::opt("account_id", tc::Str),
            tc::opt("user_name", tc::Str), tc::opt("access_key", tc::Str), tc::opt("secret_key", tc::Str),
            tc::opt("cloud_region_name", tc::Str), tc::opt("instance_profile_name", tc::Str),
            tc::opt("mfa_device", tc::Str)},
           init,
           "Sets the fields, resolves the region from cloud_region_name, and makes the credentials from the "
           "profile when one is named, else from the key pair; OSError when neither is usable.");
    c.method("set_skysettings_cloud_region", {}, set_cloud_region,
             "Resolves cloud_region from cloud and cloud_region_name (nothing when the name is None).");
    c.property("is_ready", [](py::handle self) { return tc::attr(tc::attr(self, "cloud_auth"), "is_ready"); },
               nullptr, "Whether the credentials hold an access key id and a secret key.");
    c.method("to_conf_dict", {}, to_conf_dict,
             "The settings-section dictionary: each non-empty text field, the secret key in its encrypted form.");
    c.staticmethod("from_conf_dict", {{"config_dict", tc::Type::instance_of("builtins", "dict").or_none()}},
                   [](py::handle config_dict) {
                       // No section is known for a dictionary handed in by a caller; the empty
                       // name makes reveal_secret speak of "a cloud account settings section" in
                       // its error.
                       return conf_from_dict(config_dict, [] { return std::string(); });
                   },
                   "A new record from a settings-section dictionary (None for None); an encrypted secret key "
                   "is decrypted, a clear-text one taken as it is.");
    // The name Python gives a private `__key` inside class CloudConf; hash_of looks it up by this
    // exact spelling.
    c.method("_CloudConf__key", {}, identity, "The identity: (cloud, cloud_region_name, profile, account_id, user_name).");
    c.method("__hash__", {}, hash_of, "Hash of the identity.");
    c.property("unique_id", unique_id, nullptr, "The hash of the identity as decimal text.");
    c.method("__eq__", {"other"}, equals,
             "Same identity; AttributeError when `other` is not a CloudConf.");
    c.build();
}

}  // namespace skysettings
