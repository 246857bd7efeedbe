"""Fixtures of the local file tree tests: a runner that executes a snippet
under the unprivileged `nobody` user, and a folder that user may enter."""
from __future__ import annotations

import os

import pytest
from unprivileged import nobody_runner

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
def as_nobody(shared_dir):
    """Run a snippet in a child interpreter as `nobody`; returns the CompletedProcess.
    With real_root=True only the effective user is `nobody`: the access test
    (which asks for the real user) then allows what opening refuses."""
    return nobody_runner(_PRELUDE, shared_dir, here=_HERE)
