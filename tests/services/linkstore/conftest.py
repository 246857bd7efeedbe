"""Fixtures of the connection provider tests: a settings store of the test's
own, node lists served by a stand-in cloud manager, the console peer and a
cluster region logged in to it."""
from __future__ import annotations

import pytest

from linkstore_helpers import Nodes
from peers.console import console  # noqa: F401  (fixture)
from tarvenacore import linkstore
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basesettings import CoreConf
from tarvenacore.skyatlas import K8sRegion

EMAIL = "ann@corp.example"


@pytest.fixture(autouse=True)
def direct_connection(monkeypatch):
    """Console requests of the test process go straight to the peer."""
    from tarvenacore.basesettings import basesettings_glbl
    monkeypatch.setattr(type(basesettings_glbl), "get_requests_proxy_settings", lambda self: (None, True))


@pytest.fixture
def core(isolated_env, monkeypatch):
    """A settings store over this test's HOME, the one every new store of saved connections uses."""
    conf = CoreConf()
    monkeypatch.setattr(linkstore, "basesettings_glbl", conf)
    return conf


@pytest.fixture
def nodes(monkeypatch):
    """The node lists every new provider reads."""
    stand_in = Nodes()
    monkeypatch.setattr(linkstore, "cloud_manager_glbl", stand_in)
    return stand_in


@pytest.fixture
def peer(console):
    console.add_user(EMAIL, "Pa55-w0rd!secret", username="ann")
    return console


@pytest.fixture
def k8s_region(peer):
    conf = K8sConfig(host_url=peer.host_url, email=EMAIL, refresh_token=peer.issue_refresh_token(EMAIL))
    return K8sRegion(conf, name="blue")


@pytest.fixture
def core_log(capture_logs):
    return capture_logs("tarvena.core")
