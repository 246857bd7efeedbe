"""Helpers of the node manager tests: regions, nodes and a node manager
written in Python over a scripted provider."""
from __future__ import annotations

from tarvenacore import hostforge
from tarvenacore.basekinds import OPResult
from tarvenacore.skyatlas import CloudRegion, LocalCloudNode, NodeState

LOCAL_FS = CloudRegion("local", "local", "Local File System", "local")


def make_region(cloud="local", name="container"):
    return CloudRegion(cloud, name, name.title(), name[:2])


def make_node(instance_id="i-1", uuid=None, state=NodeState.RUNNING, ready=False, address="127.0.0.1",
              region=None, process_ids=(), port=50000):
    node = LocalCloudNode(region=region or make_region(), instance_id=instance_id, uuid=uuid or "u-" + str(instance_id),
                          dns_address=address, state=state)
    node.instance_id = instance_id
    node.port = port
    node.ready = ready
    node.process_id_list = list(process_ids)
    return node


class ScriptedManager(hostforge.NodeManager):
    """A node manager written in Python: `answers` are handed out by
    list_instances one after the other (a callable is called first)."""

    def __init__(self, region=None):
        super().__init__(region or make_region())
        self.answers = []
        self.calls = []

    def list_instances(self):
        answer = self.answers.pop(0)
        return answer() if callable(answer) else answer

    def launch_node(self, instance_type_def, instance_config, auth=None, username=None, dry_run=False,
                    wait_until_cloud_provider_ready=False, auto_shut_down_minutes=None, additional_params=None):
        self.calls.append(("launch_node", dict(auth=auth, instance_type_def=instance_type_def,
                                               instance_config=instance_config, username=username, dry_run=dry_run,
                                               wait=wait_until_cloud_provider_ready,
                                               auto_shut_down_minutes=auto_shut_down_minutes,
                                               additional_params=additional_params)))
        return self.launch_answer

    def start_node(self, instance_id, wait_until_cloud_provider_ready=False, reboot=False):
        self.calls.append(("start_node", instance_id, wait_until_cloud_provider_ready, reboot))
        return self.life_answer

    def stop_node(self, instance_id):
        self.calls.append(("stop_node", instance_id))
        return self.life_answer

    def terminate_node(self, instance_id, stop_reason=None):
        self.calls.append(("terminate_node", instance_id, stop_reason))
        return self.terminate_answer

    def list_instance_templates(self, is_public=True):
        self.calls.append(("list_instance_templates", is_public))
        return self.templates_answer

    def list_instance_types(self):
        return [], OPResult(success=True)

    launch_answer = (None, None)
    life_answer = None
    terminate_answer = None
    templates_answer = ([], None)


def pings(peer):
    return [m for m in peer.messages if m.name == "Ping"]


