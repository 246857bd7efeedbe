"""Helpers of the connection provider tests: node lists and nodes."""
from __future__ import annotations

from tarvenacore.skyatlas import LocalCloudNode, NodeState


class Nodes:
    """A cloud manager that hands out the node list of a test and counts the asks."""

    def __init__(self):
        self.nodes = []
        self.asked = 0

    def get_node_list(self, region):
        self.asked += 1
        return list(self.nodes)


def make_node(region, name, ready=True, state=NodeState.RUNNING):
    node = LocalCloudNode(region=region, instance_id="i-" + name, uuid="node-" + name, name=name,
                          dns_address="127.0.0.1", state=state)
    node.ready = ready
    return node
