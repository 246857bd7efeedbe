"""Fixtures of the model host client tests: the peer, a client, model folders."""
from __future__ import annotations

import pytest

from peers.model_host import model_host  # noqa: F401  (fixture)
from tarvenacore.servingline import ModelHostClient


@pytest.fixture(autouse=True)
def direct_connection(monkeypatch):
    """Requests of the test process go straight to the peer: the shared settings
    object was built from whatever settings folder was current when it was first
    imported. Tests that need the settings' own values run in a fresh process."""
    from tarvenacore.basesettings import basesettings_glbl
    monkeypatch.setattr(type(basesettings_glbl), "get_requests_proxy_settings", lambda self: (None, True))


@pytest.fixture
def client():
    return ModelHostClient()


@pytest.fixture
def host(model_host):
    """The peer with model churn/3 under prefix p1 (id 42, deployment dk-1)."""
    model_host.add_model("p1", "churn", "3", config={"model_name": "churn", "version_name": "3", "score": 0.9},
                         model_id=42, model_version="3", deployment_key="dk-1", pod_name="pod-a",
                         model_prefix="p1", model_name="churn", model_weight=100, auth_detail="token",
                         extra_config='{"gpu": false}')
    return model_host


@pytest.fixture
def model_dir(tmp_path):
    """model_dir(*names, **contents): a folder holding the named files (content: the
    name's bytes, or the bytes given by keyword, "model_zip" for "model.zip")."""
    counter = iter(range(1000))

    def make(*names, **contents):
        folder = tmp_path / f"model{next(counter)}"
        folder.mkdir()
        for name in names:
            (folder / name).write_bytes(name.encode())
        for key, data in contents.items():
            (folder / key.replace("_", ".")).write_bytes(data)
        return str(folder)
    return make


@pytest.fixture
def sleeps(monkeypatch):
    """The pauses the upload takes, recorded instead of slept (only those of the
    test's own thread: a thread another test left behind keeps its real pauses)."""
    import threading
    import time
    taken, real, own = [], time.sleep, threading.get_ident()

    def sleep(seconds):
        if threading.get_ident() == own:
            taken.append(seconds)
        else:
            real(seconds)
    monkeypatch.setattr(time, "sleep", sleep)
    return taken
