"""Fixtures of the instance files tests: a manager over the test's own HOME,
real PEM texts, a pretend Windows system, and recording stand-ins for the
programs the manager runs (put first on PATH)."""
import datetime
import os
import subprocess
import sys
import types
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from peers import recording_command
from tarvenacore.hostcargo import InstanceFilesManager
from tarvenacore.util import OSHelper


def _pem_key(key) -> str:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption()).decode()


def _certificate(subject_key, name, issuer_key=None, issuer_name=None) -> str:
    now = datetime.datetime.now(datetime.timezone.utc)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    issuer = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_name or name)])
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
            .public_key(subject_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(issuer_key or subject_key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.PEM).decode()


@pytest.fixture(scope="session")
def pems():
    """Texts of a node: "ca" (root CA certificate), "app" (app user certificate
    followed by its private key) and "key_pair" (an ssh private key)."""
    ca_key, app_key, node_key = (ec.generate_private_key(ec.SECP256R1()) for _ in range(3))
    return types.SimpleNamespace(
        ca=_certificate(ca_key, "node root CA"),
        app=_certificate(app_key, "app user", ca_key, "node root CA") + _pem_key(app_key),
        key_pair=_pem_key(node_key),
    )


@pytest.fixture
def manager(isolated_env):
    return InstanceFilesManager()


@pytest.fixture
def instances(manager, isolated_env):
    return isolated_env / ".tarvena" / "instances"


@pytest.fixture
def key_pair_file(tmp_path, pems):
    path = tmp_path / "node-key.pem"
    path.write_text(pems.key_pair)
    return path


@pytest.fixture
def windows(monkeypatch):
    """windows(build): the platform test says Windows, of that build number."""

    def pretend(build=19045):
        monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: True))
        monkeypatch.setattr(sys, "getwindowsversion", lambda: types.SimpleNamespace(build=build), raising=False)

    return pretend


class StandIns:
    """Recording stand-ins put first on PATH; `.calls()` lists their runs, and
    `.commands` the command texts given to subprocess.Popen."""

    def __init__(self, bin_dir: Path, record: Path):
        self.bin_dir, self.record = bin_dir, record
        self.commands: list = []

    def install(self, name, **output):
        recording_command.install(self.bin_dir, name, self.record, **output)

    def calls(self):
        return [(c["name"], c["argv"]) for c in recording_command.calls(self.record)]


@pytest.fixture
def standins(tmp_path, monkeypatch):
    s = StandIns(tmp_path / "bin", tmp_path / "calls.jsonl")
    for name in ("icacls", "Icacls", "attrib"):
        s.install(name, stdout=f"{name} out".encode(), stderr=f"{name} err".encode())
    monkeypatch.setenv("PATH", f"{s.bin_dir}{os.pathsep}{os.environ['PATH']}")
    real_popen = subprocess.Popen

    def spy(args, *a, **kw):
        s.commands.append(args)
        return real_popen(args, *a, **kw)

    monkeypatch.setattr(subprocess, "Popen", spy)
    return s
