import pytest

from peers.console import console  # noqa: F401  (fixture)
from peers.worker import WorkerPeer, worker  # noqa: F401  (fixture)
from coredef_values import set_constant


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
    set_constant(monkeypatch, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)


@pytest.fixture
def ws_log(capture_logs):
    from tarvenacore.socketline import WebSocketClient
    return capture_logs(WebSocketClient.logger)


@pytest.fixture
def tls_worker(tmp_path):
    """A worker peer that asks for mutual TLS, on any free port."""
    peer = WorkerPeer(root=str(tmp_path / "tls-root"), port=0, tls=True, mutual=True).start()
    yield peer
    peer.stop()


@pytest.fixture
def ec2_node(tls_worker, tmp_path):
    """An EC2 node of the TLS worker; with `save` its certificates are stored for the client."""
    def make(save: bool = True):
        from tarvenacore.hostcargo import InstanceFilesManager
        from tarvenacore.skyatlas import AWSCloudNode, CloudRegions
        node = AWSCloudNode(CloudRegions.find("aws", "us-east-1"), "i-0abc", None, "node-uuid-1", "ec2", "127.0.0.1")
        node.port = tls_worker.port
        if save:
            key = tmp_path / "key.pem"
            key.write_text("key")
            InstanceFilesManager().save_certificates(node.uuid, tls_worker.client_files["srv_rootCA_pem"],
                                                     tls_worker.client_files["app_user_pem"], str(key))
        return node
    return make
