"""Fixtures of the experiment tracking tests: the console peer listing
experiment services (one of them the real MLflow server of the session), the
runtime context pointing the default console client at the peer, a local
experiment store in the test's own folder, and the process-wide tracking state
put back after each test."""
from __future__ import annotations

import os
import types

import pytest

from peers.console import add_external_service, console, issue_service_tokens  # noqa: F401  (fixture)
from peers.mlflow_server import mlflow_server  # noqa: F401  (module fixture)
from tarvenacore import helmline
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.helmline import K8sConsoleClient
from tarvenacore.skyatlas import K8sRegion
from coredef_values import set_constant

EMAIL = "ann@corp.example"


@pytest.fixture(autouse=True)
def direct_connection(monkeypatch):
    """Console requests of the test process go straight to the peer."""
    from tarvenacore.basesettings import basesettings_glbl
    monkeypatch.setattr(type(basesettings_glbl), "get_requests_proxy_settings", lambda self: (None, True))


@pytest.fixture(autouse=True)
def tracking_state_restored(monkeypatch):
    """MLFLOW_TRACKING_TOKEN, LOGNAME, MLflow's tracking address and active experiment as they were before
    the test."""
    for name in ("MLFLOW_TRACKING_TOKEN", "LOGNAME", "MLFLOW_EXPERIMENT_ID"):
        monkeypatch.setenv(name, "placeholder")
        if name in os.environ:
            monkeypatch.delenv(name)
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0")
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_TIMEOUT", "30")  # generous: a busy machine serves slowly
    yield
    mlflow = __import__("sys").modules.get("mlflow")
    if mlflow is not None:
        mlflow.set_tracking_uri(None)
        mlflow.tracking.fluent._active_experiment_id = None  # the experiment a configuration made active


@pytest.fixture
def local_store(tmp_path, monkeypatch):
    """The local experiment store under this test's folder: (database file, artifact folder)."""
    db = tmp_path / "tarvena" / "mlflow" / "mlflow.db"
    runs = tmp_path / "tarvena" / "mlflow" / "mlruns"
    set_constant(monkeypatch, "MLFLOW_DEFAULT_DB", str(db))
    set_constant(monkeypatch, "MLFLOW_DEFAULT_CONN_STR", "sqlite:///" + str(db))
    set_constant(monkeypatch, "MLFLOW_DEFAULT_ARTIFACTS_DIR", str(runs))
    return db, runs


@pytest.fixture
def peer(console):
    console.add_user(EMAIL, "Pa55-w0rd!secret", username="ann")
    return console


@pytest.fixture
def tokens(peer):
    """Fresh random service tokens, recorded per service key."""
    return issue_service_tokens(peer)


@pytest.fixture
def client(peer):
    conf = K8sConfig(host_url=peer.host_url, email=EMAIL, refresh_token=peer.issue_refresh_token(EMAIL))
    return K8sConsoleClient(K8sRegion(conf, name="blue"))


@pytest.fixture
def runtime(peer, monkeypatch):
    """The runtime context the default console client is made from, pointing at the peer."""
    ctx = types.SimpleNamespace(is_local_k8s=False, default_k8s_host_url=peer.host_url,
                                internal_k8s_url=None, user_email=EMAIL,
                                refresh_token=peer.issue_refresh_token(EMAIL))
    monkeypatch.setattr(helmline, "basestate_glbl", ctx)
    return ctx


@pytest.fixture
def tracking(peer, mlflow_server, tokens):
    """The peer lists "exp-key" (name "Tracking") at the session's MLflow server, first, and
    "other-key" (name "Other") at an address nothing answers."""
    add_external_service(peer, "MLFLOW", "exp-key", "Tracking", mlflow_server.url)
    add_external_service(peer, "MLFLOW", "other-key", "Other", "http://127.0.0.1:9")
    return mlflow_server


@pytest.fixture
def core_log(capture_logs):
    return capture_logs("tarvena.core")
