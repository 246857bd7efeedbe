"""Fixtures of the local-file tests: the class under test, captured log lines,
and a runner that executes a snippet as an unprivileged user."""
from __future__ import annotations

import pytest
from unprivileged import nobody_runner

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


_PRELUDE = """
import os, sys, io, json, zipfile, shutil, base64, codecs, logging, traceback
import pandas as pd, chardet, packaging.version, encodings.cp437, encodings.latin_1, encodings.utf_8
from tarvenacore import diskview, util, api_def, sampling, basekinds, basesettings
from tarvenacore.diskview import LocalFile, SheetKitFile
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
os.setgroups([])
os.setresgid({gid}, {gid}, {gid})
os.setresuid({ruid}, {euid}, {ruid})
os.chdir({cwd!r})
"""


@pytest.fixture
def as_nobody(shared_dir):
    """Run a snippet in a child interpreter that drops to the `nobody` user
    after loading its modules; returns the CompletedProcess."""
    return nobody_runner(_PRELUDE, shared_dir)
