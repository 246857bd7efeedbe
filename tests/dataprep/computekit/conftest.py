"""Shared fixtures of the computekit tests.

- `state`: the class-level state of the helpers is restored after each test.
- `run_standin(code, env)`: runs a snippet in a fresh interpreter with the
  stand-in engine packages of `standins/` first on `sys.path`; the snippet's
  last stdout line is JSON and is returned decoded.
- Each test module ends with no child process left running (multiprocessing's
  resource tracker, which Python keeps for the life of the process, aside).
"""
from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import pytest

from computekit_support import ROOT, STANDINS

STATE = {
    "SparkHelper": ("_singleton_session", "_executing_in_user_session"),
    "DaskHelper": ("_singleton_client",),
    "RapidsDaskHelper": ("_singleton_client",),
    "EngineHelper": ("_worker_singleton_dist_eng_conf",),
}


@pytest.fixture
def ck():
    from tarvenacore import computekit

    return computekit


@pytest.fixture(autouse=True)
def state():
    """Restores the class-level state of the helpers after the test."""
    from tarvenacore import computekit

    saved = {(cls, name): getattr(getattr(computekit, cls), name) for cls, names in STATE.items() for name in names}
    yield
    for (cls, name), value in saved.items():
        setattr(getattr(computekit, cls), name, value)


@pytest.fixture
def run_standin(run_py):
    """run_standin(code, env) -> the JSON value the snippet prints last."""

    def run(code: str, env: dict[str, str] | None = None, timeout: float = 120):
        path = os.pathsep.join([str(STANDINS), str(ROOT), str(ROOT / "tests")])
        result = run_py(code, env={**(env or {}), "PYTHONPATH": path}, timeout=timeout).check()
        return json.loads(result.stdout.strip().splitlines()[-1])

    return run


def child_pids() -> set[int]:
    me = os.getpid()
    out = set()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if int(fields[1]) == me and fields[0] != "Z":
            out.add(int(entry.name))
    return out


def resource_tracker_pid() -> int | None:
    tracker = sys.modules.get("multiprocessing.resource_tracker")
    return getattr(getattr(tracker, "_resource_tracker", None), "_pid", None)


@pytest.fixture(scope="module", autouse=True)
def no_children_left():
    """Fails the module when it leaves a child process running."""
    before = child_pids()
    yield
    left = child_pids() - before - {resource_tracker_pid()}
    assert not left, f"child processes left running: {sorted(left)}"
