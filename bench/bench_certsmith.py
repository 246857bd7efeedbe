"""Session certificate packages against the same package built with plain
`cryptography` calls.

Both ways make the same four 2048-bit RSA keys, one certification request per
issued certificate, four SHA-512 signed certificates with the same names and
extensions, and the same five PEM texts. Key generation dominates and its time
varies a lot from key to key, so two figures are printed:

- "fresh keys": each way generates its own keys, rounds interleaved, mean time;
- "keys from a pool": RSA key generation is replaced (for both ways alike) by
  handing out keys made beforehand, which leaves the certificate work itself.

A ratio below 1.0 means ours is faster. Not a test: figures vary with the machine.
"""
from __future__ import annotations

import datetime
import secrets
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

from tarvenacore.certsmith import SSLSessionManager  # noqa: E402


def _name(org, cn):
    return x509.Name([
        x509.RelativeDistinguishedName({x509.NameAttribute(NameOID.COUNTRY_NAME, "US")}),
        x509.RelativeDistinguishedName({x509.NameAttribute(NameOID.STATE_OR_PROVINCE_NAME, "Delaware")}),
        x509.RelativeDistinguishedName({x509.NameAttribute(NameOID.LOCALITY_NAME, "Wilmington")}),
        x509.RelativeDistinguishedName({x509.NameAttribute(NameOID.ORGANIZATION_NAME, org)}),
        x509.RelativeDistinguishedName({x509.NameAttribute(NameOID.COMMON_NAME, cn)}),
    ])


def _base(cn, org):
    now = datetime.datetime.now(datetime.timezone.utc)
    subject = _name(org, cn)
    builder = (x509.CertificateBuilder()
               .serial_number(secrets.randbelow(2**64 - 1) + 1)
               .subject_name(subject)
               .not_valid_before(now)
               .not_valid_after(now + datetime.timedelta(seconds=31536000)))
    return builder, subject


def _root(cn, org):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    builder, subject = _base(cn, org)
    builder = (builder.issuer_name(subject).public_key(key.public_key())
               .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
               .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                              critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    return builder.sign(key, hashes.SHA512()), key


def _host(host, org, root, root_key):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    req = (x509.CertificateSigningRequestBuilder()
           .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
           .sign(key, hashes.SHA512()))
    builder, _ = _base(host, org)
    builder = (builder.issuer_name(root.subject).public_key(req.public_key())
               .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False))
    return builder.sign(root_key, hashes.SHA512()), key


def _cert_pem(c):
    return c.public_bytes(serialization.Encoding.PEM)


def _key_pem(k):
    return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption())


def plain_package(host="localhost"):
    s = str(secrets.randbelow(10000001))
    srv_root, srv_root_key = _root("Tarvena AI Node Session CA " + s, "Tarvena AI Node Session CA Org " + s)
    s = str(secrets.randbelow(10000001))
    host_cert, host_key = _host(host, "Tarvena AI Host Session CA " + s, srv_root, srv_root_key)
    s = str(secrets.randbelow(10000001))
    app_root, app_root_key = _root("Tarvena AI App CA " + s, "Tarvena AI App CA Org " + s)
    s = str(secrets.randbelow(10000001))
    app_cert, app_key = _host(host, "Tarvena AI App Session Cert " + s, app_root, app_root_key)
    return (_cert_pem(host_cert).decode(), _key_pem(host_key).decode(), _cert_pem(app_root).decode(),
            (_key_pem(srv_root_key) + _cert_pem(srv_root)).decode(),
            (_key_pem(app_key) + _cert_pem(app_cert) + _cert_pem(app_root)).decode())


def interleaved(ours, plain, rounds):
    a, b = [], []
    for _ in range(rounds):
        for fn, out in ((ours, a), (plain, b)):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return a, b


def report(label, a, b):
    ma, mb = statistics.mean(a), statistics.mean(b)
    print(f"{label:<18} ours {ma * 1000:8.2f} ms   plain {mb * 1000:8.2f} ms   ratio {ma / mb:.3f}"
          f"   (medians {statistics.median(a) * 1000:.2f} / {statistics.median(b) * 1000:.2f} ms)")


def main():
    mgr = SSLSessionManager()
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    # both give five texts of the same shape
    assert [t.count("-----BEGIN") for t in mgr.get_final_package()] == \
           [t.count("-----BEGIN") for t in plain_package()] == [1, 1, 1, 2, 3]

    report("fresh keys", *interleaved(mgr.get_final_package, plain_package, rounds))

    pool = [rsa.generate_private_key(public_exponent=65537, key_size=2048) for _ in range(16)]
    original = rsa.generate_private_key
    counter = iter(range(10**9))
    rsa.generate_private_key = lambda public_exponent, key_size, backend=None: pool[next(counter) % len(pool)]
    try:
        report("keys from a pool", *interleaved(mgr.get_final_package, plain_package, rounds * 10))
    finally:
        rsa.generate_private_key = original


if __name__ == "__main__":
    main()
