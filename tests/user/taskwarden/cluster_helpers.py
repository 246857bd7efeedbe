"""A cluster for the process handle's cluster operations: the console peer, the
worker peer and the model host peer behind the cluster's front door on
127.0.0.1:80, one running worker pod listed by the console, a logged-in user
(refresh token), and a handle whose process runs on that pod."""
from __future__ import annotations

import secrets

import pytest

from peers.console import ConsolePeer
from peers.front_door import FrontDoor
from peers.model_host import ModelHostPeer
from peers.worker import WorkerPeer
from peers.worker_nodes import bind_or_skip, release_pool, settle

HOST = "http://127.0.0.1"
SIZE = {"name": "small", "cpu_cores": 2, "memory_gb": "4", "gpus": 0, "default": True}


class Cluster:
    def __init__(self, tmp_path):
        self.console = ConsolePeer().start()
        self.worker = WorkerPeer(root=str(tmp_path / "worker-root"), port=0).start()
        self.host = ModelHostPeer().start()
        self.email = f"ann-{secrets.token_hex(3)}@corp.example"
        self.console.add_user(self.email, "pw-" + secrets.token_hex(6), username="ann")
        self.token = self.console.issue_refresh_token(self.email)
        self.console.workers.append({"instance_id": "wn-1", "name": "pod-1", "display_name": "Worker-1",
                                     "wn_type": dict(SIZE), "state": "RUNNING", "container_image": "img:1"})
        self.front = None

    def open(self):
        self.front = bind_or_skip(lambda: FrontDoor(self.console.port, self.worker.port,
                                                    model_host_port=self.host.port),
                                  "the cluster's front door needs 127.0.0.1:80")
        return self

    def client(self):
        from tarvenacore.helmline import K8sConsoleClientFactory
        return K8sConsoleClientFactory.create(host_url=HOST, refresh_token=self.token)

    def pod(self):
        nodes, _ = self.client().get_cloud_nodes()
        return next(n for n in nodes if n.instance_id == "wn-1")

    def close(self):
        settle()
        release_pool()
        if self.front is not None:
            self.front.close()
        self.worker.stop()
        self.host.stop()
        self.console.stop()


@pytest.fixture
def cluster(tmp_path, fast):
    made = Cluster(tmp_path)
    try:
        yield made.open()
    finally:
        made.close()


@pytest.fixture
def pod_proc(cluster):
    """A handle whose process runs on the cluster's pod (nothing is loaded)."""
    from tarvenacore.taskwarden import Process
    return Process(cluster.pod(), None)
