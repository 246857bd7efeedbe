"""Fixtures of the transfer manager tests: the worker peer on 127.0.0.1:80
(every process of a node with port 80 is reached there), a node pointing at
it, object storage on a moto server, and the end-of-test check that no worker
process is left running."""
from __future__ import annotations

import pytest

from desk_helpers import Recorder, Storage
from peers.moto import moto_url  # noqa: F401  (fixture)
from peers.worker_nodes import make_node, worker_peer_on_80
from coredef_values import set_constant


@pytest.fixture
def peer(tmp_path, monkeypatch):
    """The worker peer on 127.0.0.1:80; at the end only process 0 may be left."""
    set_constant(monkeypatch, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    with worker_peer_on_80(tmp_path / "worker-root") as worker:
        yield worker


@pytest.fixture
def node(peer):
    return make_node()


@pytest.fixture(scope="session")
def moto_endpoint(moto_url):
    return moto_url


@pytest.fixture
def storage(moto_endpoint, peer, monkeypatch):
    """Buckets on the moto server: the handlers' S3 clients reach it through the
    library's endpoint variable, the worker peer directly."""
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", moto_endpoint)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    peer.s3_endpoint = moto_endpoint
    return Storage(moto_endpoint)


@pytest.fixture
def recorder(monkeypatch):
    """Local-to-local transfers run through the recording handler."""
    import tarvenacore.moverkit
    monkeypatch.setattr(Recorder, "calls", [])
    monkeypatch.setattr(Recorder, "built", [])
    monkeypatch.setattr(Recorder, "plan", {})
    monkeypatch.setattr(tarvenacore.moverkit, "LocalToLocalFileTransferHandler", Recorder)
    return Recorder


@pytest.fixture
def core_logs(capture_logs):
    return capture_logs("tarvena.core")
