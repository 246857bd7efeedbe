"""Converting console pod entries into nodes: our converter against the same
steps written in plain Python (on the same record classes).

Prints our time, the plain-Python time and their ratio (below 1.0 means ours
is faster). Not a test: figures vary with the machine.
"""
from __future__ import annotations

import atexit
import os
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-home-")   # never touch the real settings
atexit.register(shutil.rmtree, os.environ["HOME"], True)

from benchutil import best  # noqa: E402
from tarvenacore.api_k8s import K8sConfig  # noqa: E402
from tarvenacore.helmline import K8sResponseConverter  # noqa: E402
from tarvenacore.passdesk import K8sTokenManager  # noqa: E402
from tarvenacore.skyatlas import (CloudInstanceConfig, CloudInstanceTypeDef, InstanceTemplate,  # noqa: E402
                                  K8sCloudNode, K8sRegion, NodeState)


def py_size(d):
    gpus = 0.0
    if "gpus" in d:
        if not isinstance(d["gpus"], (int, float)):
            raise TypeError("gpus must be a number")
        gpus = float(d["gpus"])
    default = "default" in d and str(d["default"]).lower() == "true"
    distributed = "distributed" in d and str(d["distributed"]).lower() == "true"
    return CloudInstanceTypeDef(cloud="k8s", instance_type=d["name"], power=0.0, cpu_cores=float(d["cpu_cores"]),
                                memory_gb=float(d["memory_gb"]), gpu_cores=gpus, local_ssd=None, network=None,
                                instance_family_list=[], available_regions=[], discount=0.0, default=default,
                                distributed=distributed)


def py_pod(pod, port, region, passdesk, instance_config=None, additional_params=None):
    if not isinstance(pod, dict):
        raise TypeError("pod")
    name = pod["name"]
    if "display_name" in pod:
        name = pod["display_name"]
    wn_type = pod["wn_type"]
    if instance_config is None:
        assert "container_image" in pod
        tmpl = InstanceTemplate(instance_template_id=str(pod["container_image"]), region=region)
        instance_config = CloudInstanceConfig(instance_template=tmpl)
    assert "instance_id" in pod
    instance_id = str(pod["instance_id"])
    type_def = py_size(wn_type)
    dns = region.k8s_config.host_dns
    state = NodeState.from_k8s_value(pod["state"])
    return K8sCloudNode(region=region, instance_id=instance_id, instance_type_def=type_def, uuid=instance_id,
                        name=name, dns_address=dns, passdesk=passdesk, port=port, state=state,
                        instance_config=instance_config, additional_params=additional_params)


def same(a, b):
    keep = ("instance_id", "uuid", "name", "dns_address", "port", "state")
    return all(getattr(a, k) == getattr(b, k) for k in keep) and \
        vars(a.instance_type_def) == vars(b.instance_type_def) and \
        a.instance_config.instance_template.instance_template_id == b.instance_config.instance_template.instance_template_id


def main():
    region = K8sRegion(K8sConfig(host_url="https://console.example", email="a@b.c"))
    passdesk = K8sTokenManager(host_url="https://console.example")
    states = ["RUNNING", "PENDING", "TERMINATING", "FAILED"]
    pods = [{"instance_id": f"wn-{i}", "name": f"pod-{i}", "display_name": f"Worker-{i}", "state": states[i % 4],
             "container_image": "registry.example/worker:1.4",
             "wn_type": {"name": "small", "cpu_cores": "2", "memory_gb": 4, "gpus": i % 2, "default": "true"}}
            for i in range(1000)]
    conv = K8sResponseConverter()
    ours_nodes = [conv.convert_pod_dict_to_hostforge(p, 443, region, passdesk) for p in pods]
    plain_nodes = [py_pod(p, 443, region, passdesk) for p in pods]
    assert all(same(a, b) for a, b in zip(ours_nodes, plain_nodes)), "the two conversions disagree"
    ours = best(lambda: [conv.convert_pod_dict_to_hostforge(p, 443, region, passdesk) for p in pods])
    plain = best(lambda: [py_pod(p, 443, region, passdesk) for p in pods])
    print(f"{'1,000 pod entries -> K8sCloudNode':<48} ours {ours * 1e3:9.2f} ms   plain {plain * 1e3:9.2f} ms   "
          f"ratio {ours / plain:5.2f}")


if __name__ == "__main__":
    main()
