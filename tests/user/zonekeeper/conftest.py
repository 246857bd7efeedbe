"""Fixtures of the region API tests: a console peer with one user, the
facade's remembered region cleared, short waits, and a logged-in region."""
from __future__ import annotations

import logging
import secrets

import pytest

from peers.console import console  # noqa: F401  (fixture)
from peers.model_host import model_host  # noqa: F401  (fixture)
from peers.worker_nodes import shorten_launch_waits
from tarvenacore.zonekeeper import regions
from zone_values import IMAGE, PASSWORD, SIZE



@pytest.fixture(autouse=True)
def settings(monkeypatch, isolated_env):
    """The region API's settings store, over this test's own HOME."""
    import tarvenacore.zonekeeper as zonekeeper
    from tarvenacore.basesettings import CoreConf
    store = CoreConf()
    monkeypatch.setattr(zonekeeper, "basesettings_glbl", store)
    return store


@pytest.fixture(autouse=True)
def no_remembered_region():
    regions._regions__last_region = None
    yield
    regions._regions__last_region = None


@pytest.fixture
def fast(monkeypatch):
    """The waits of worker creation and task polls shortened."""
    shorten_launch_waits(monkeypatch, worker_creation=True)


@pytest.fixture
def user(console):
    """(e-mail, password) of a console user named ann, with one worker size and image."""
    email = f"ann-{secrets.token_hex(3)}@corp.example"
    console.add_user(email, PASSWORD, username="ann")
    console.worker_types.append(dict(SIZE))
    console.worker_templates.append(dict(IMAGE))
    return email, PASSWORD


@pytest.fixture
def region(console, user):
    """A Region logged in with a password (saved as the default region)."""
    return regions.login(console.host_url, user[0], password=user[1])


@pytest.fixture
def sdk_logs(capture_logs):
    return capture_logs("tarvena.core.sdk")


class EveryLog:
    """The records of the package's loggers (the SDK and CORE channels, which
    do not propagate) and of every library it uses (through the root), at
    every level. The test peers' own server library ("websockets") is left
    out: it logs what the peers receive, not what the package writes."""

    PEER_LOGGERS = ("websockets",)

    def __init__(self, captures):
        self.captures = captures

    @property
    def records(self):
        kept = (r for c in self.captures for r in c.records
                if r.name.split(".")[0] not in self.PEER_LOGGERS)
        return sorted(kept, key=lambda r: r.created)

    def lines(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelname == level.upper()]

    @property
    def text(self):
        return "\n".join(logging.Formatter().format(r) for r in self.records)


@pytest.fixture
def every_log(capture_logs):
    return EveryLog([capture_logs(name) for name in ("tarvena.core.sdk", "tarvena.core", "")])
