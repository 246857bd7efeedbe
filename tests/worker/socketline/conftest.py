import pytest

from peers.console import console  # noqa: F401  (fixture)
from peers.worker import WorkerPeer, worker  # noqa: F401  (fixture)


@pytest.fixture
def local_node():
    """A local-container node on 127.0.0.1 (port 50000: ws on 50000 + process id)."""
    from tarvenacore.skyatlas import LocalCloudNode

    def make(address: str = "127.0.0.1"):
        return LocalCloudNode(instance_id="localhost", dns_address=address)
    return make


@pytest.fixture
def client(worker, local_node):
    """A client of the worker peer's process, with a 30 s time-out (a test of
    the time-out makes a client of its own)."""
    from tarvenacore.socketline import WebSocketClient
    c = WebSocketClient(local_node(), worker.process_id, 30)
    yield c
    c.disconnect()


@pytest.fixture
def fast_retries(monkeypatch):
    """Connection retries without the 1 s pauses (the pauses are still counted)."""
    from tarvenacore.basekinds import CoreDef
    monkeypatch.setattr(CoreDef, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)


@pytest.fixture
def ws_log(capture_logs):
    from tarvenacore.socketline import WebSocketClient
    return capture_logs(WebSocketClient.logger)
