"""Fixtures of the local container worker tests: the helper, the stand-in
engine first on PATH, settings changed for one test, and the platform."""
from __future__ import annotations

import threading

import pytest

from peers.engine import StandInEngine

from tarvenacore import podsmith
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.util import OSHelper

from pod_helpers import LISTING_HEADER  # noqa: F401


@pytest.fixture
def helper():
    return podsmith.ContainerHelper()


@pytest.fixture
def engine(tmp_path, monkeypatch):
    """The stand-in docker, first on PATH."""
    return StandInEngine(tmp_path, monkeypatch, name="docker")


@pytest.fixture
def logs(capture_logs):
    return capture_logs("tarvena.core")


@pytest.fixture
def setting():
    """setting(section, key, value): changes a core setting for this test only."""
    config = basesettings_glbl.config
    saved = []

    def change(section, key, value):
        had = config.has_option(section, key)
        saved.append((section, key, config.get(section, key, raw=True) if had else None, had))
        config.set(section, key, value)

    yield change
    for section, key, value, had in reversed(saved):
        if had:
            config.set(section, key, value)
        else:
            config.remove_option(section, key)


@pytest.fixture
def platform(monkeypatch):
    """platform("linux" | "mac" | "windows" | "other"): what OSHelper answers."""

    def choose(name):
        for test in ("windows", "mac", "linux"):
            monkeypatch.setattr(OSHelper, "is_" + test, staticmethod(lambda t=test: t == name))

    choose("linux")
    return choose


@pytest.fixture
def new_threads():
    """Joins the threads a test started and hands them over; `.running()`
    gives those still running, without waiting."""
    before = set(threading.enumerate())

    def collect(timeout=30):
        started = [t for t in threading.enumerate() if t not in before]
        for t in started:
            t.join(timeout)
        return started

    collect.running = lambda: [t for t in threading.enumerate() if t not in before and t.is_alive()]
    return collect
