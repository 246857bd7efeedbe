// Session certificates: an in-memory certificate authority that makes the
// root certificates, host certificates and private keys of worker sessions as
// PEM texts. Keys and certificates are objects of the `cryptography` package
// (its x509 builders and RSA keys); nothing is written to disk or kept.
#pragma once

#include "common.hpp"

namespace certsmith {

// ---- X.509 pieces (x509parts.cpp) ----

// A new 2048-bit RSA private key.
py::object new_rsa_key();
// The SHA-512 digest object that signs every certificate and request.
py::object sha512();
// The subject of every certificate: C, ST and L (fixed), then O = `org` and
// CN = `common_name`, one attribute per relative distinguished name.
py::object subject_name(py::handle org, py::handle common_name);
// A name holding only the common name (of a certification request).
py::object common_name_only(py::handle common_name);
// A uniformly drawn certificate serial number, 1 through 2^64 - 1.
py::object draw_serial();
// A uniformly drawn name suffix, 0 through 10000000, as decimal text.
py::str draw_name_suffix();
// The current UTC time moved by `offset_seconds` (an integer).
py::object utc_now_plus(py::handle offset_seconds);
// builder.add_extension(...) for the three extensions of a root: basic
// constraints (critical, CA, path length 0), key usage (critical, certificate
// and CRL signing), subject key identifier of `public_key` (not critical).
py::object add_root_extensions(py::object builder, py::handle public_key);
// builder.add_extension(...) of a subject alternative name holding one DNS
// name: the host's UTF-8 bytes exactly as given (no IDNA conversion, no case
// change), not critical.
py::object add_dns_alt_name(py::object builder, const std::string& utf8_host);
// Standard PEM of a certificate / of a private key without encryption.
py::bytes cert_pem(py::handle cert);
py::bytes key_pem(py::handle key);

// ---- the certificate authority (sessionca.cpp) ----
void register_session_ca(py::module_& m);  // SSLSessionManager

}  // namespace certsmith
