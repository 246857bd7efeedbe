"""Fixtures of the workflow deployment tests: the console peer with one
workflow service, a console client of it and a folder of workflow files."""
from __future__ import annotations

import pytest

from peers.console import add_external_service, console  # noqa: F401  (fixture)
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.helmline import K8sConsoleClient
from tarvenacore.skyatlas import K8sRegion

EMAIL = "ann@corp.example"


@pytest.fixture(autouse=True)
def direct_connection(monkeypatch):
    """Console requests of the test process go straight to the peer."""
    from tarvenacore.basesettings import basesettings_glbl
    monkeypatch.setattr(type(basesettings_glbl), "get_requests_proxy_settings", lambda self: (None, True))


@pytest.fixture
def peer(console):
    """The peer with the workflow service "wf" (git key "git-wf") and "bare" without a git key."""
    add_external_service(console, "AIRFLOW", "wf", "etl", git_key="git-wf")
    add_external_service(console, "AIRFLOW", "bare", "Bare Flow")
    return console


@pytest.fixture
def region(peer):
    return K8sRegion(K8sConfig(host_url=peer.host_url, email=EMAIL, refresh_token=peer.issue_refresh_token(EMAIL)),
                     name="blue")


@pytest.fixture
def client(region):
    return K8sConsoleClient(region)


@pytest.fixture
def core_log(capture_logs):
    return capture_logs("tarvena.core")
