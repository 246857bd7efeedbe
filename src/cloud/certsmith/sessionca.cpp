// SSLSessionManager: mints the two certificate chains of one worker session
// (a server root that issues the host certificate, an application root that
// issues the application certificate) and hands them out as PEM texts. Every
// call makes new keys; the instance keeps only its two validity offsets.
#include "certsmith.hpp"

namespace certsmith {
namespace {

// Reaches Python as CERT_NOT_AFTER, the default from which each new instance takes its
// cert_not_after.
constexpr long kCertNotAfter = 31536000;  // 365 days, in seconds

// A certificate builder with serial number, subject, version (X.509 v3, the
// only one the builder writes) and validity set; its subject name beside it.
struct BaseCert {
    // Each call on a builder returns a new builder and leaves the old one unchanged, so the result
    // has to be assigned back every time.
    py::object builder;
    // Kept beside the builder because a self-signed root needs the same name again as its issuer.
    py::object subject;
};

// Does the part common to roots and host certificates. Issuer, public key, extensions and
// signature are left to the caller, since these are where the two kinds differ.
BaseCert base_cert(py::handle self, py::handle cert_name, py::handle cert_org) {
    py::object name = py::reinterpret_borrow<py::object>(cert_name);
    // The name may be str or UTF-8 bytes. The exact type checks also turn away subclasses of both,
    // as well as None, with a TypeError.
    if (PyBytes_CheckExact(cert_name.ptr())) {
        name = py::reinterpret_borrow<py::object>(cert_name).attr("decode")("utf-8");
    } else if (!PyUnicode_CheckExact(cert_name.ptr())) {
        tc::raise(PyExc_TypeError, std::string("Argument 'cert_name' has incorrect type (expected str or bytes, got ") +
                                       Py_TYPE(cert_name.ptr())->tp_name + ")");
    }
    BaseCert out;
    out.builder = tc::lookup("cryptography.x509", "CertificateBuilder")();
    out.builder = tc::attr(out.builder, "serial_number")(draw_serial());
    out.subject = subject_name(cert_org, name);
    out.builder = tc::attr(out.builder, "subject_name")(out.subject);
    // Each bound from the current time by its own offset, read at this moment.
    out.builder = tc::attr(out.builder, "not_valid_before")(utc_now_plus(tc::attr(self, "cert_not_before")));
    // With the default offsets 0 and 31536000 the certificate is valid from now until 365 days
    // later. Changing either attribute on the instance affects the certificates made after that.
    out.builder = tc::attr(out.builder, "not_valid_after")(utc_now_plus(tc::attr(self, "cert_not_after")));
    return out;
}

py::object make_cert(py::handle self, py::handle cert_name, py::handle cert_org) {
    return base_cert(self, cert_name, cert_org).builder;
}

// Self-signed means two things here: the issuer is the certificate's own subject, and the
// signature is made with the key whose public half it carries.
py::object generate_ca_root(py::handle self, py::handle ca_name, py::handle cert_org) {
    py::object key = new_rsa_key();
    BaseCert base = base_cert(self, ca_name, cert_org);
    py::object builder = tc::attr(base.builder, "issuer_name")(base.subject);
    py::object public_key = tc::attr(key, "public_key")();
    builder = tc::attr(builder, "public_key")(public_key);
    // The public key is passed along because the subject key identifier is computed from it.
    builder = add_root_extensions(builder, public_key);
    py::object cert = tc::attr(builder, "sign")(key, sha512());
    return py::make_tuple(cert, key);
}

// Issues an end certificate under the given root. The new key goes into the certificate and back
// to the caller, while the signature comes from the root's key.
py::object generate_host_cert(py::handle self, py::handle host, py::handle cert_org, py::handle root_cert,
                              py::handle root_key) {
    std::string utf8_host(tc::utf8(host));
    py::object key = new_rsa_key();
    // The request carries the new public key, signed by its own key.
    py::object req = tc::lookup("cryptography.x509", "CertificateSigningRequestBuilder")();
    // Only the public key is taken from the request later on. The certificate's full subject comes
    // from base_cert, so this short name does not appear in the result by itself.
    req = tc::attr(req, "subject_name")(common_name_only(host));
    req = tc::attr(req, "sign")(key, sha512());
    BaseCert base = base_cert(self, host, cert_org);
    // The issuer must equal the root's subject, because verifiers link a certificate to its issuer
    // by that name.
    py::object builder = tc::attr(base.builder, "issuer_name")(tc::attr(root_cert, "subject"));
    builder = tc::attr(builder, "public_key")(tc::attr(req, "public_key")());
    // Clients check the host against this alternative name, so it is added besides the common
    // name.
    builder = add_dns_alt_name(builder, utf8_host);
    // root_key has to be the private key belonging to root_cert; with another key the signature
    // would not verify against that root.
    py::object cert = tc::attr(builder, "sign")(root_key, sha512());
    return py::make_tuple(cert, key);
}

// PEM blocks appended with nothing between them, as UTF-8 text.
py::str join_pem(std::initializer_list<py::bytes> blocks) {
    // Each PEM text from the library ends in a newline, so the BEGIN line of the next block starts
    // on a line of its own without a separator.
    std::string out;
    for (const auto& b : blocks) out += std::string_view(b);
    return tc::make_text(out);
}

py::object get_srv_pem(py::handle cert, py::handle key) { return join_pem({key_pem(key), cert_pem(cert)}); }

// The certificate comes before its root, the order in which TLS libraries expect a chain file: own
// certificate first, then its issuer.
py::object get_app_pem(py::handle cert, py::handle key, py::handle root_cert) {
    return join_pem({key_pem(key), cert_pem(cert), cert_pem(root_cert)});
}

// Builds two separate chains, each a root followed by one certificate for the same host, then
// turns them into texts. The four steps each make a new RSA key, which is where most of the time
// goes.
py::object get_final_package(py::handle self, py::handle host_name) {
    // Fetched through the instance, so a subclass that overrides either method is respected.
    py::object make_root = tc::attr(self, "generate_ca_root");
    py::object make_host = tc::attr(self, "generate_host_cert");

    // Drawn anew before each of the four certificates. Within a root one suffix ends both the
    // common name and the organisation, so a draw of 42 puts 42 at the end of both.
    py::str suffix = draw_name_suffix();
    auto [server_root_cert, server_root_key] = tc::unpack2(make_root(
        py::str("Tarvena AI Node Session CA ") + suffix, py::str("Tarvena AI Node Session CA Org ") + suffix));

    suffix = draw_name_suffix();
    // The common name has to stay the plain host name, so here the suffix goes into the
    // organisation alone.
    auto [host_cert, host_key] = tc::unpack2(
        make_host(host_name, py::str("Tarvena AI Host Session CA ") + suffix, server_root_cert, server_root_key));

    suffix = draw_name_suffix();
    auto [app_root_cert, app_root_key] = tc::unpack2(
        make_root(py::str("Tarvena AI App CA ") + suffix, py::str("Tarvena AI App CA Org ") + suffix));

    suffix = draw_name_suffix();
    // Signed by the second root, so trusting one chain does not mean trusting the other.
    auto [app_cert, app_key] = tc::unpack2(
        make_host(host_name, py::str("Tarvena AI App Session Cert ") + suffix, app_root_cert, app_root_key));

    py::object srv_crt = tc::make_text(std::string_view(cert_pem(host_cert)));
    py::object srv_key = tc::make_text(std::string_view(key_pem(host_key)));
    py::object app_ca_crt = tc::make_text(std::string_view(cert_pem(app_root_cert)));
    // Holds the server root's private key followed by its certificate. For the application root
    // only certificates are returned, in app_ca_crt and at the end of app_user_pem; its key is
    // dropped when this method returns.
    py::object srv_root_ca_pem = tc::attr(self, "get_srv_pem")(server_root_cert, server_root_key);
    py::object app_user_pem = tc::attr(self, "get_app_pem")(app_cert, app_key, app_root_cert);
    // Callers unpack by position, so the order of the five texts is part of the interface.
    return py::make_tuple(srv_crt, srv_key, app_ca_crt, srv_root_ca_pem, app_user_pem);
}

}  // namespace

void register_session_ca(py::module_& m) {
    tc::ClassBuilder c(m, "SSLSessionManager");
    c.doc("In-memory certificate authority for the TLS of worker sessions: root certificates, host "
          "certificates and their private keys, handed out as PEM texts. Nothing is kept between calls.");
    c.attr("CERT_NOT_AFTER", py::int_(kCertNotAfter));
    c.init({}, [](py::handle self) {
        self.attr("cert_not_before") = py::int_(0);
        // Read through the instance, so a subclass can change the lifetime by defining its own
        // CERT_NOT_AFTER.
        self.attr("cert_not_after") = tc::attr(self, "CERT_NOT_AFTER");
    }, "Validity offsets: from the moment a certificate is made (0 s) to CERT_NOT_AFTER seconds later.");
    c.method("generate_ca_root", {{"ca_name", tc::Str}, {"cert_org", tc::Str}}, generate_ca_root,
             "A new self-signed root certificate authority with a new 2048-bit RSA key, signed with "
             "SHA-512: (certificate, private key).");
    // cert_name is declared without the text type because base_cert also accepts bytes and does
    // its own type check.
    c.method("_make_cert", {"cert_name", {"cert_org", tc::Str}}, make_cert,
             "A certificate builder with serial number, subject (common name `cert_name`, text or UTF-8 "
             "bytes) and validity set; no issuer, public key, extensions or signature yet.");
    c.method("generate_host_cert",
             {{"host", tc::Str}, {"cert_org", tc::Str}, "root_cert", "root_key"}, generate_host_cert,
             "A certificate for `host` with a new 2048-bit RSA key, issued by `root_cert` and signed with "
             "`root_key` (SHA-512), whose only extension names the host as DNS alternative name: "
             "(certificate, private key).");
    c.staticmethod("get_srv_pem", {"cert", "key"}, get_srv_pem,
                   "PEM of the key (unencrypted), then PEM of the certificate.");
    c.staticmethod("get_app_pem", {"cert", "key", "root_cert"}, get_app_pem,
                   "PEM of the key (unencrypted), of the certificate, then of its root certificate.");
    // Without an argument both chains are made for "localhost".
    c.method("get_final_package", {{"host_name", tc::Str, py::str("localhost")}}, get_final_package,
             "Two new chains for `host_name` as five PEM texts: (srv_crt, srv_key, app_ca_crt, "
             "srv_rootCA_pem, app_user_pem).");
    c.build();
}

}  // namespace certsmith
