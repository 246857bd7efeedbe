"""Fixtures of the local file tree tests: a runner that executes a snippet
under the unprivileged `nobody` user, and a folder that user may enter."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

_NOBODY = 65534
_HERE = os.path.dirname(os.path.abspath(__file__))

_PRELUDE = """
import os, sys
sys.path.insert(0, {here!r})
import datetime, pathlib, dateutil.tz
from tarvenacore import api_def, basekinds, journaldesk, util
from tarvenacore.diskindex import LocalFileMetaTree
from tree_reference import reference_listing, plain, shape
LocalFileMetaTree()
os.setgroups([])
os.setresgid({gid}, {gid}, {gid})
os.setresuid({ruid}, {euid}, {ruid})
os.chdir({cwd!r})
"""


@pytest.fixture
def shared_dir():
    """A folder that an unprivileged user may enter (pytest's own are root-only)."""
    d = tempfile.mkdtemp(prefix="diskindex-")
    os.chmod(d, 0o777)
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def as_nobody(shared_dir):
    """Run a snippet in a child interpreter as `nobody`; returns the CompletedProcess.
    With real_root=True only the effective user is `nobody`: the access test
    (which asks for the real user) then allows what opening refuses."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")

    def run(code: str, real_root: bool = False) -> subprocess.CompletedProcess:
        ruid = 0 if real_root else _NOBODY
        src = _PRELUDE.format(here=_HERE, gid=_NOBODY, ruid=ruid, euid=_NOBODY, cwd=shared_dir)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        return subprocess.run([sys.executable, "-c", src + textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=120, env=env)

    return run
