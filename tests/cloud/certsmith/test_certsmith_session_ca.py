"""The session certificate authority: chains, names, extensions, validity,
keys and PEM bundles of one package, checked with the `cryptography` package
and a real TLS handshake over a local socket pair."""
import datetime
import re
import socket
import ssl
import threading

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtensionOID, NameOID

from tarvenacore.certsmith import SSLSessionManager

PEM_BLOCK = re.compile(r"-----BEGIN ([A-Z ]+)-----\n.*?-----END \1-----\n", re.S)


def blocks(text):
    """(kind, block text) of each PEM block, and the text left outside them."""
    found = [(m.group(1), m.group(0)) for m in PEM_BLOCK.finditer(text)]
    assert "".join(b for _, b in found) == text, "text outside PEM blocks"
    return found


def cert(block):
    return x509.load_pem_x509_certificate(block.encode())


def key(block):
    return serialization.load_pem_private_key(block.encode(), password=None)


class Package:
    """One get_final_package result, parsed."""

    def __init__(self, texts):
        self.texts = texts
        srv_crt, srv_key, app_ca_crt, srv_root_pem, app_user_pem = texts
        self.srv_blocks = blocks(srv_root_pem)
        self.app_blocks = blocks(app_user_pem)
        self.host = cert(srv_crt)
        self.host_key = key(srv_key)
        self.app_root = cert(app_ca_crt)
        self.server_root_key = key(self.srv_blocks[0][1])
        self.server_root = cert(self.srv_blocks[1][1])
        self.app_key = key(self.app_blocks[0][1])
        self.app = cert(self.app_blocks[1][1])
        self.app_root_again = cert(self.app_blocks[2][1])

    def certs(self):
        return [self.server_root, self.host, self.app_root, self.app]

    def keys(self):
        return [self.server_root_key, self.host_key, self.app_key]


def subject_parts(c):
    """[(short name, value)] of each relative distinguished name, in order."""
    out = []
    for rdn in c.subject.rdns:
        assert len(rdn) == 1
        (attr,) = rdn
        out.append((attr.rfc4514_attribute_name, attr.value))
    return out


def suffix_of(text, prefix):
    assert text.startswith(prefix)
    number = text[len(prefix):]
    assert re.fullmatch(r"0|[1-9][0-9]*", number), number
    assert 0 <= int(number) <= 10000000
    return number


def now_floor():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


@pytest.fixture(scope="module")
def package():
    before = now_floor()
    texts = SSLSessionManager().get_final_package()
    after = datetime.datetime.now(datetime.timezone.utc)
    pkg = Package(texts)
    pkg.made_between = (before, after)
    return pkg


def test_package_holds_five_texts_with_the_stated_blocks(package):
    texts = package.texts
    assert isinstance(texts, tuple) and len(texts) == 5 and all(type(t) is str for t in texts)
    assert [k for k, _ in blocks(texts[0])] == ["CERTIFICATE"]
    assert [k for k, _ in blocks(texts[1])] == ["PRIVATE KEY"]
    assert [k for k, _ in blocks(texts[2])] == ["CERTIFICATE"]
    assert [k for k, _ in package.srv_blocks] == ["PRIVATE KEY", "CERTIFICATE"]
    assert [k for k, _ in package.app_blocks] == ["PRIVATE KEY", "CERTIFICATE", "CERTIFICATE"]
    assert "ENCRYPTED" not in "".join(texts)
    # the server bundle holds the root, not the host certificate; the
    # application bundle ends with the same root as app_ca_crt
    assert package.server_root.subject == package.server_root.issuer
    assert package.app_blocks[2][1] == texts[2]


def test_keys_match_their_certificates_and_are_2048_bit_rsa(package):
    pairs = [(package.server_root_key, package.server_root), (package.host_key, package.host),
             (package.app_key, package.app)]
    for k, c in pairs:
        assert isinstance(k, rsa.RSAPrivateKey) and k.key_size == 2048
        assert k.public_key().public_numbers() == c.public_key().public_numbers()
    assert package.app_root.public_key().key_size == 2048
    assert len({c.public_key().public_numbers().n for c in package.certs()}) == 4


def test_issuer_chains_verify(package):
    pkg = package
    for root in (pkg.server_root, pkg.app_root):
        assert root.issuer == root.subject
        root.verify_directly_issued_by(root)
    assert pkg.host.issuer == pkg.server_root.subject
    pkg.host.verify_directly_issued_by(pkg.server_root)
    assert pkg.app.issuer == pkg.app_root.subject
    pkg.app.verify_directly_issued_by(pkg.app_root)
    with pytest.raises(Exception):
        pkg.host.verify_directly_issued_by(pkg.app_root)
    with pytest.raises(Exception):
        pkg.app.verify_directly_issued_by(pkg.server_root)


def test_version_digest_and_serials(package):
    for c in package.certs():
        assert c.version == x509.Version.v3
        assert isinstance(c.signature_hash_algorithm, hashes.SHA512)
        assert 1 <= c.serial_number <= 2**64 - 1
    assert len({c.serial_number for c in package.certs()}) == 4


def test_root_extensions(package):
    for root in (package.server_root, package.app_root):
        exts = list(root.extensions)
        assert [e.oid for e in exts] == [ExtensionOID.BASIC_CONSTRAINTS, ExtensionOID.KEY_USAGE,
                                         ExtensionOID.SUBJECT_KEY_IDENTIFIER]
        assert [e.critical for e in exts] == [True, True, False]
        assert exts[0].value == x509.BasicConstraints(ca=True, path_length=0)
        usage = exts[1].value
        assert usage.key_cert_sign and usage.crl_sign
        assert not any([usage.digital_signature, usage.content_commitment, usage.key_encipherment,
                        usage.data_encipherment, usage.key_agreement])
        assert exts[2].value == x509.SubjectKeyIdentifier.from_public_key(root.public_key())


def test_issued_certificates_name_localhost_by_default(package):
    for c in (package.host, package.app):
        (ext,) = list(c.extensions)
        assert ext.oid == ExtensionOID.SUBJECT_ALTERNATIVE_NAME and not ext.critical
        assert ext.value.get_values_for_type(x509.DNSName) == ["localhost"]
        assert len(list(ext.value)) == 1
        assert c.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == "localhost"


def test_subjects_and_name_suffixes(package):
    parts = {name: subject_parts(c) for name, c in
             [("server_root", package.server_root), ("host", package.host),
              ("app_root", package.app_root), ("app", package.app)]}
    fixed = None
    for name, p in parts.items():
        assert [k for k, _ in p] == ["C", "ST", "L", "O", "CN"], name
        fixed = fixed or p[:3]
        assert p[:3] == fixed  # same country, state and locality everywhere
    org, cn = parts["server_root"][3][1], parts["server_root"][4][1]
    assert suffix_of(org, "Tarvena AI Node Session CA Org ") == suffix_of(cn, "Tarvena AI Node Session CA ")
    org, cn = parts["app_root"][3][1], parts["app_root"][4][1]
    assert suffix_of(org, "Tarvena AI App CA Org ") == suffix_of(cn, "Tarvena AI App CA ")
    suffix_of(parts["host"][3][1], "Tarvena AI Host Session CA ")
    suffix_of(parts["app"][3][1], "Tarvena AI App Session Cert ")


def test_validity_starts_at_creation_and_lasts_a_year(package):
    before, after = package.made_between
    for c in package.certs():
        assert before <= c.not_valid_before_utc <= after
        assert (c.not_valid_after_utc - c.not_valid_before_utc).total_seconds() == 31536000


def test_changed_offsets_apply_to_later_certificates():
    assert SSLSessionManager.CERT_NOT_AFTER == 31536000
    mgr = SSLSessionManager()
    mgr.cert_not_before = -3600
    mgr.cert_not_after = 600
    before = now_floor()
    root, _ = mgr.generate_ca_root("Root", "Org")
    after = datetime.datetime.now(datetime.timezone.utc)
    hour = datetime.timedelta(seconds=3600)
    assert before - hour <= root.not_valid_before_utc <= after - hour
    assert before + datetime.timedelta(seconds=600) <= root.not_valid_after_utc
    assert root.not_valid_after_utc <= after + datetime.timedelta(seconds=600)
    # the class constant is read by the constructor only
    SSLSessionManager.CERT_NOT_AFTER = 10
    try:
        assert mgr.cert_not_after == 600 and SSLSessionManager().cert_not_after == 10
    finally:
        SSLSessionManager.CERT_NOT_AFTER = 31536000


def test_two_packages_share_nothing():
    mgr = SSLSessionManager()
    a, b = Package(mgr.get_final_package("h")), Package(mgr.get_final_package("h"))
    assert not set(a.texts) & set(b.texts)
    assert not {c.serial_number for c in a.certs()} & {c.serial_number for c in b.certs()}
    assert vars(mgr) == {"cert_not_before": 0, "cert_not_after": 31536000}


@pytest.mark.parametrize("host", ["héllo.例え.jp", "Node-1.Example.COM", "x" * 64])
def test_host_name_goes_in_unchanged_as_utf8(host):
    pkg = Package(SSLSessionManager().get_final_package(host))
    for c in (pkg.host, pkg.app):
        assert c.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == host
        (ext,) = list(c.extensions)
        raw = ext.value.public_bytes()
        assert raw.endswith(host.encode("utf-8"))
        assert ext.value.get_values_for_type(x509.DNSName) == [host]


@pytest.mark.parametrize("draw, serial, suffix", [(lambda n: 0, 1, "0"),
                                                  (lambda n: n - 1, 2**64 - 1, "10000000")])
def test_serial_and_suffix_bounds(monkeypatch, draw, serial, suffix):
    import secrets
    monkeypatch.setattr(secrets, "randbelow", draw)
    pkg = Package(SSLSessionManager().get_final_package())
    assert {c.serial_number for c in pkg.certs()} == {serial}
    assert dict(subject_parts(pkg.server_root))["CN"] == "Tarvena AI Node Session CA " + suffix
    assert dict(subject_parts(pkg.app))["O"] == "Tarvena AI App Session Cert " + suffix


def test_lower_operations_one_by_one():
    mgr = SSLSessionManager()
    root, root_key = mgr.generate_ca_root("My Root", "My Org")
    assert subject_parts(root)[3:] == [("O", "My Org"), ("CN", "My Root")]
    host, host_key = mgr.generate_host_cert("box.local", "Host Org", root, root_key)
    host.verify_directly_issued_by(root)
    assert dict(subject_parts(host))["O"] == "Host Org"

    srv = SSLSessionManager.get_srv_pem(root, root_key)
    assert srv == (root_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()).decode()
                   + root.public_bytes(serialization.Encoding.PEM).decode())
    app = mgr.get_app_pem(host, host_key, root)
    assert [cert(b).subject for k, b in blocks(app) if k == "CERTIFICATE"] == [host.subject, root.subject]

    for name in ("plain", "bÿtes".encode("utf-8")):
        builder = mgr._make_cert(name, "Org")
        assert isinstance(builder, x509.CertificateBuilder)
        k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        made = builder.issuer_name(x509.Name([])).public_key(k.public_key()).sign(k, hashes.SHA512())
        assert list(made.extensions) == []
        expected = name if isinstance(name, str) else name.decode("utf-8")
        assert dict(subject_parts(made))["CN"] == expected


@pytest.mark.parametrize("call, message", [
    (lambda m: m.get_final_package(12), "Argument 'host_name' has incorrect type (expected str, got int)"),
    (lambda m: m.get_final_package(b"localhost"),
     "Argument 'host_name' has incorrect type (expected str, got bytes)"),
    (lambda m: m.generate_ca_root("name", None), "Argument 'cert_org' has incorrect type (expected str, got NoneType)"),
    (lambda m: m.generate_host_cert(1, "org", None, None), "Argument 'host' has incorrect type (expected str, got int)"),
    (lambda m: m._make_cert(1.5, "org"), "Argument 'cert_name' has incorrect type (expected str or bytes, got float)"),
])
def test_wrong_argument_types(call, message):
    with pytest.raises(TypeError) as err:
        call(SSLSessionManager())
    assert str(err.value) == message


def test_library_errors_reach_the_caller():
    mgr = SSLSessionManager()
    root, root_key = mgr.generate_ca_root("Root", "Org")
    with pytest.raises(UnicodeEncodeError):
        mgr.get_final_package("bad\udcffhost")
    with pytest.raises(ValueError, match="length"):  # a common name holds at most 64 bytes
        mgr.get_final_package("x" * 65)
    with pytest.raises(UnicodeDecodeError):
        mgr._make_cert(b"\xff\xfe", "Org")
    with pytest.raises(TypeError):
        mgr.generate_host_cert("h", "Org", root, "not a key")


def test_certificates_serve_a_mutual_tls_handshake(tmp_path):
    """The host certificate serves TLS for the host name under the server
    root; the application certificate authenticates the client under the
    application root."""
    srv_crt, srv_key, app_ca_crt, srv_root_pem, app_user_pem = SSLSessionManager().get_final_package()
    files = {}
    for name, text in {"srv_crt": srv_crt, "srv_key": srv_key, "app_ca": app_ca_crt,
                       "srv_root": srv_root_pem, "app_user": app_user_pem}.items():
        files[name] = tmp_path / f"{name}.pem"
        files[name].write_text(text)

    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(files["srv_crt"], files["srv_key"])
    server_ctx.verify_mode = ssl.CERT_REQUIRED
    server_ctx.load_verify_locations(files["app_ca"])
    client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client_ctx.load_verify_locations(files["srv_root"])  # the bundle's certificate block is the root
    client_ctx.load_cert_chain(files["app_user"])       # key, certificate and root in one file

    a, b = socket.socketpair()
    result = {}

    def serve():
        with server_ctx.wrap_socket(a, server_side=True) as s:
            result["peer"] = s.getpeercert()
            s.sendall(b"ok")

    t = threading.Thread(target=serve)
    t.start()
    with client_ctx.wrap_socket(b, server_hostname="localhost") as c:
        assert c.recv(2) == b"ok"
    t.join(60)
    subject = dict(x[0] for x in result["peer"]["subject"])
    assert subject["commonName"] == "localhost"
    assert subject["organizationName"].startswith("Tarvena AI App Session Cert ")


def test_loading_imports_no_other_module_of_the_package(run_py):
    out = run_py("""
        import sys
        import tarvenacore.certsmith
        print(sorted(m for m in sys.modules if m.startswith("tarvenacore")))
    """).check()
    assert out.stdout.strip() == "['tarvenacore', 'tarvenacore.certsmith']"
