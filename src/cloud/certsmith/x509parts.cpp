// The X.509 building blocks of the certificate authority, each one call into
// the `cryptography` package (looked up at the moment of the call).
#include "certsmith.hpp"

namespace certsmith {
namespace {

// Module paths handed to tc::lookup when a function runs.
constexpr const char* kX509 = "cryptography.x509";
constexpr const char* kOid = "cryptography.x509.oid";
constexpr const char* kSerialization = "cryptography.hazmat.primitives.serialization";

// Fixed country, state and locality of every subject.
constexpr const char* kCountry = "US";
constexpr const char* kState = "Delaware";
constexpr const char* kLocality = "Wilmington";

// 2^64 - 1: serial numbers are 1 through this (0 is not a valid serial).
constexpr unsigned long long kMaxSerial = 18446744073709551615ULL;
// The largest suffix itself can be drawn, so the draw below has to add 1 to this bound.
constexpr long kMaxNameSuffix = 10000000;

// `oid_name` is the name of a NameOID member, such as "COMMON_NAME"; an unknown one raises
// AttributeError.
py::object name_attribute(const char* oid_name, py::handle value) {
    py::object oid = tc::attr(tc::lookup(kOid, "NameOID"), oid_name);
    return tc::lookup(kX509, "NameAttribute")(oid, value);
}

// The library expects a collection of attributes here, hence the set around a single one.
py::object rdn(py::object attribute) {
    py::set one;
    one.add(std::move(attribute));
    return tc::lookup(kX509, "RelativeDistinguishedName")(one);
}

// DER length octets.
std::string der_length(size_t n) {
    // Short form: lengths up to 127 are one octet holding the length itself.
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    std::string bytes;
    while (n) {
        // Takes the lowest octet first and inserts it at the front, which leaves the most
        // significant octet first as DER demands.
        bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
        n >>= 8;
    }
    // Long form: the first octet is 0x80 plus the number of length octets. For 300 (0x012C) the
    // result is 82 01 2C.
    return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

}  // namespace

py::object new_rsa_key() {
    return tc::lookup("cryptography.hazmat.primitives.asymmetric.rsa", "generate_private_key")(
        py::arg("public_exponent") = 65537, py::arg("key_size") = 2048);
}

py::object sha512() { return tc::lookup("cryptography.hazmat.primitives.hashes", "SHA512")(); }

// The order of the list is the order in the encoded name, so moving an entry changes the name that
// verifiers compare.
py::object subject_name(py::handle org, py::handle common_name) {
    py::list rdns;
    rdns.append(rdn(name_attribute("COUNTRY_NAME", py::str(kCountry))));
    rdns.append(rdn(name_attribute("STATE_OR_PROVINCE_NAME", py::str(kState))));
    rdns.append(rdn(name_attribute("LOCALITY_NAME", py::str(kLocality))));
    rdns.append(rdn(name_attribute("ORGANIZATION_NAME", org)));
    rdns.append(rdn(name_attribute("COMMON_NAME", common_name)));
    return tc::lookup(kX509, "Name")(rdns);
}

py::object common_name_only(py::handle common_name) {
    py::list attrs;
    // A bare attribute is enough, as Name puts each one into a distinguished-name part of its own.
    attrs.append(name_attribute("COMMON_NAME", common_name));
    return tc::lookup(kX509, "Name")(attrs);
}

py::object draw_serial() {
    py::object below = tc::lookup("secrets", "randbelow");
    // randbelow excludes its bound and yields 0 through 2^64 - 2; adding 1 moves that to 1 through
    // 2^64 - 1, so zero cannot occur.
    return below(py::int_(kMaxSerial)) + py::int_(1);
}

py::str draw_name_suffix() {
    return py::str(tc::lookup("secrets", "randbelow")(py::int_(kMaxNameSuffix + 1)));
}

py::object utc_now_plus(py::handle offset_seconds) {
    py::object dt = tc::lookup("datetime", "datetime");
    // The time carries its UTC zone, so the result does not depend on the machine's local time
    // zone. A negative offset gives a moment in the past.
    py::object now = tc::attr(dt, "now")(tc::lookup("datetime", "timezone").attr("utc"));
    return now + tc::lookup("datetime", "timedelta")(py::arg("seconds") = offset_seconds);
}

py::object add_root_extensions(py::object builder, py::handle public_key) {
    // Path length 0 lets the root issue end certificates but no further authority below it, which
    // matches the two-level chains built here.
    py::object basic = tc::lookup(kX509, "BasicConstraints")(py::arg("ca") = true, py::arg("path_length") = 0);
    builder = tc::attr(builder, "add_extension")(basic, py::arg("critical") = true);
    // The constructor has no defaults, so all nine uses must be spelled out. The last two may be
    // true only together with key_agreement; otherwise the library raises ValueError.
    py::object usage = tc::lookup(kX509, "KeyUsage")(
        py::arg("digital_signature") = false, py::arg("content_commitment") = false,
        py::arg("key_encipherment") = false, py::arg("data_encipherment") = false,
        py::arg("key_agreement") = false, py::arg("key_cert_sign") = true, py::arg("crl_sign") = true,
        py::arg("encipher_only") = false, py::arg("decipher_only") = false);
    builder = tc::attr(builder, "add_extension")(usage, py::arg("critical") = true);
    // OpenSSL's "hash" identifier: SHA-1 of the subject public key bits.
    py::object ski = tc::attr(tc::lookup(kX509, "SubjectKeyIdentifier"), "from_public_key")(public_key);
    return tc::attr(builder, "add_extension")(ski, py::arg("critical") = false);
}

py::object add_dns_alt_name(py::object builder, const std::string& utf8_host) {
    // GeneralNames ::= SEQUENCE { dNSName [2] IMPLICIT IA5String }, written
    // by hand: the library's DNSName accepts only A-labels, while a host name
    // goes in byte for byte as its UTF-8 text.
    std::string name = "\x82" + der_length(utf8_host.size()) + utf8_host;
    std::string der = "\x30" + der_length(name.size()) + name;
    py::object oid = tc::attr(tc::lookup(kOid, "ExtensionOID"), "SUBJECT_ALTERNATIVE_NAME");
    // This class carries ready-made DER under a given identifier without parsing it, so the bytes
    // above must already be well formed.
    py::object ext = tc::lookup(kX509, "UnrecognizedExtension")(oid, py::bytes(der));
    return tc::attr(builder, "add_extension")(ext, py::arg("critical") = false);
}

py::bytes cert_pem(py::handle cert) {
    py::object pem = tc::attr(tc::lookup(kSerialization, "Encoding"), "PEM");
    return tc::attr(cert, "public_bytes")(pem);
}

// PKCS8 gives the "BEGIN PRIVATE KEY" form. The text holds the key unencrypted, so whoever
// receives it can use the key without a password.
py::bytes key_pem(py::handle key) {
    py::object pem = tc::attr(tc::lookup(kSerialization, "Encoding"), "PEM");
    py::object pkcs8 = tc::attr(tc::lookup(kSerialization, "PrivateFormat"), "PKCS8");
    py::object plain = tc::lookup(kSerialization, "NoEncryption")();
    return tc::attr(key, "private_bytes")(pem, pkcs8, plain);
}

}  // namespace certsmith
