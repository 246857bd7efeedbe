"""Worker nodes of a cluster region and a recording region, for the worker handle tests."""
from __future__ import annotations

from tarvenacore.api_k8s import K8sConfig
from tarvenacore.skyatlas import CloudInstanceTypeDef, K8sCloudNode, K8sRegion, NodeState


class RecordingRegion:
    """Records remove_worker_from_cache calls."""

    def __init__(self):
        self.removed = []

    def remove_worker_from_cache(self, worker_name):
        self.removed.append(worker_name)


def make_node(name="Worker-7", state=NodeState.RUNNING, memory=16.0, instance_id="wn-7"):
    region = K8sRegion(k8s_config=K8sConfig(host_url="http://127.0.0.1", email="ann@corp.example",
                                            refresh_token="rt-1", username="ann"))
    type_def = CloudInstanceTypeDef.get_empty_k8s()
    type_def.instance_type = "small"
    type_def.memory_gb = memory
    type_def.cpu_cores = 2.0
    return K8sCloudNode(region, instance_id, type_def, instance_id, name, "127.0.0.1", None, state=state)
