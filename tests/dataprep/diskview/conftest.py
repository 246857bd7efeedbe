"""Fixtures of the local-file tests: the class under test, captured log lines,
and a runner that executes a snippet as an unprivileged user."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from tarvenacore.diskview import LocalFile


@pytest.fixture
def logs(capture_logs):
    """Every line written on LocalFile.logger during the test."""
    return capture_logs(LocalFile.logger)


@pytest.fixture
def lf():
    return LocalFile()


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Run the test inside its temporary folder (paths are used as given)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


_NOBODY = 65534

_PRELUDE = """
import os, sys, io, json, zipfile, shutil, base64, codecs, logging, traceback
import pandas as pd, chardet, packaging.version, encodings.cp437, encodings.latin_1, encodings.utf_8
from tarvenacore import diskview, util, api_def, sampling, basekinds
from tarvenacore.diskview import LocalFile, SheetKitFile
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
os.setgroups([])
os.setgid({uid})
os.setuid({uid})
os.chdir({cwd!r})
"""


@pytest.fixture
def shared_dir():
    """A folder that an unprivileged user may enter (pytest's own are root-only)."""
    d = tempfile.mkdtemp(prefix="diskview-")
    os.chmod(d, 0o777)
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def as_nobody(shared_dir):
    """Run a snippet in a child interpreter that drops to the `nobody` user
    after loading its modules; returns the CompletedProcess."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")

    def run(code: str) -> subprocess.CompletedProcess:
        src = _PRELUDE.format(uid=_NOBODY, cwd=shared_dir) + textwrap.dedent(code)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        return subprocess.run([sys.executable, "-c", src], capture_output=True, text=True,
                              timeout=120, env=env)

    return run
