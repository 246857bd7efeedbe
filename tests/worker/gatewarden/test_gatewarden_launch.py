"""Default machine image, launch and its trial, the wait for a new worker,
start, stop and termination, through a node manager written in Python over
the worker peer (the cloud manager reaches it as the region's cached manager)."""
import datetime as dt
import os
import uuid

import pytest

from peers.worker import WorkerPeer
from peers.worker_nodes import make_node
from tarvenacore import hostforge
from tarvenacore.basekinds import CoreDef, OPResult
from tarvenacore.gatewarden import gatewarden_glbl as api
from tarvenacore.hostcargo import InstanceFilesManager
from tarvenacore.skyatlas import (AWSRegion, CloudInstanceConfig, CloudInstanceTypeDef, InstanceTemplate,
                                  InstanceTemplatePayType as Pay, LocalContainerRegion, NodeState)
from coredef_values import set_constant

# The worker peer binds the fixed loopback ports 80 and 443: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")

NOT_FOUND = "No Default Instance template found. Please select an instance template."


class Provider(hostforge.NodeManager):
    """A region's node manager in Python: its instances are `nodes` (copies are
    handed out; `states` maps instance ids to the state listed next)."""

    def __init__(self, region):
        super().__init__(region)
        self.nodes, self.templates, self.calls = [], [], []
        self.launch_answer = None
        self.life_answer = OPResult(success=True)

    def list_instances(self):
        out = []
        for n in self.nodes:
            copy = make_node(n.instance_id, n.uuid, n.port, region=self.region)
            copy.state, copy.dns_address = n.state, n.dns_address
            out.append(copy)
        return out, OPResult(success=True)

    def list_instance_templates(self, is_public=True):
        self.calls.append(("list_instance_templates", is_public))
        return list(self.templates), OPResult(success=True)

    def list_instance_types(self):
        return [], OPResult(success=True)

    def launch_node(self, instance_type_def, instance_config, auth=None, username=None, dry_run=False,
                    wait_until_cloud_provider_ready=False, auto_shut_down_minutes=None, additional_params=None):
        self.calls.append(("launch_node", instance_config.instance_template, dry_run))
        return self.launch_answer

    def start_node(self, instance_id, wait_until_cloud_provider_ready=False, reboot=False):
        self.calls.append(("start_node", instance_id, wait_until_cloud_provider_ready, reboot))
        return self.life_answer

    def stop_node(self, instance_id):
        self.calls.append(("stop_node", instance_id))
        return self.life_answer

    def terminate_node(self, instance_id, stop_reason=None):
        self.calls.append(("terminate_node", instance_id, stop_reason))
        return self.life_answer


def provider_for(region):
    manager = Provider(region)
    api.cloud_manager._node_manager_hashset[region.hash_key] = manager  # replaces an earlier test's one
    return manager


@pytest.fixture
def aws():
    return provider_for(AWSRegion("gw-" + uuid.uuid4().hex[:8], "Test", "te"))


def size(gpus=0):
    return CloudInstanceTypeDef("AWS", "t.small", 1, 2, 4, gpus, "", "low", [], [], 0)


def image(name, days, gpu=False, pay=Pay.MP_PAYG, region=None):
    return InstanceTemplate(name, region, product_pay_type=pay, is_gpu=gpu,
                            created_date=dt.datetime(2026, 1, 1) + dt.timedelta(days=days))


@pytest.fixture
def dev_images(monkeypatch):
    def switch(on):
        monkeypatch.setattr(type(api.basesettings), "development_settings__use_development_ami",
                            property(lambda self: on))
    return switch


@pytest.mark.parametrize("dev, gpu, listing, chosen, public", [
    (False, True, [image("g-old", 1, True), image("g-new", 2, True), image("c-newest", 9)], "g-new", True),
    (False, False, [image("c-a", 3), image("c-b", 3), image("g", 9, True)], "c-a", True),  # tie: first listed
    (False, True, [image("g-dev", 5, True, Pay.DEV), image("g-byol", 4, True, Pay.MP_BYOL),
                   image("g-payg", 1, True)], "g-payg", True),
    (True, True, [image("g-payg", 1, True), image("g-dev", 5, True, Pay.DEV)], "g-dev", False),
])
def test_default_image_choice(aws, dev_images, core_logs, dev, gpu, listing, chosen, public):
    dev_images(dev)
    aws.templates = listing
    got = api._get_default_instance_template(aws.region, None, gpu)
    assert got.instance_template_id == chosen and aws.calls == [("list_instance_templates", public)]
    assert core_logs.lines("DEBUG")[-1] == f"Instance_template_id: {chosen} will be used..."


def test_no_fitting_image_is_a_system_error(aws, dev_images):
    dev_images(False)
    aws.templates = [image("dev-only", 1, pay=Pay.DEV)]
    with pytest.raises(SystemError, match="^" + NOT_FOUND + "$"):
        api._get_default_instance_template(aws.region, None, False)


def test_trial_launch_fills_the_image_and_asks_for_a_dry_run(aws, dev_images):
    dev_images(False)
    aws.templates = [image("c", 1)]
    aws.launch_answer = (None, OPResult(error=True, msg="denied"))
    config = CloudInstanceConfig(name="w")
    result = api.try_launch_node(aws.region, None, size(), config)
    assert result.msg == "denied" and config.instance_template.instance_template_id == "c"
    assert aws.calls[-1] == ("launch_node", config.instance_template, True)


def test_launch_fills_the_image_unless_given_or_local_container(aws, dev_images, core_logs):
    dev_images(False)
    aws.templates = [image("gpu", 1, True), image("cpu", 1)]
    launched = make_node("i-9", region=aws.region)
    aws.launch_answer = (launched, OPResult(success=True))
    config = CloudInstanceConfig(name="w")
    node, result = api.launch_node(aws.region, size(gpus=1), config)
    assert node is launched and (result.success, result.msg) == (True, "Started new Worker")
    assert config.instance_template.instance_template_id == "gpu"
    given = CloudInstanceConfig(name="w", instance_template=image("mine", 0))
    api.launch_node(aws.region, size(), given)
    assert given.instance_template.instance_template_id == "mine"
    assert [c[0] for c in aws.calls] == ["list_instance_templates", "launch_node", "launch_node"]
    local = provider_for(LocalContainerRegion())
    local.launch_answer = (launched, OPResult(success=True))
    api.launch_node(local.region, size(), CloudInstanceConfig(name="w"))
    assert local.calls == [("launch_node", None, False)]
    assert core_logs.lines("ERROR") == []


def test_launch_failures_come_back_as_results(aws, dev_images, core_logs):
    dev_images(False)
    refused = OPResult(error=True, msg="quota")
    aws.launch_answer = (make_node("i-9"), refused)
    node, result = api.launch_node(aws.region, size(), CloudInstanceConfig(instance_template=image("x", 0)))
    assert node is None and result is refused and core_logs.lines("ERROR") == []
    aws.launch_answer = (None, OPResult(success=True))
    node, result = api.launch_node(aws.region, size(), CloudInstanceConfig(instance_template=image("x", 0)))
    assert node is None and result.error and result.msg.startswith("Could not start new Worker")
    node, result = api.launch_node(aws.region, size(), CloudInstanceConfig())  # no image fits
    assert node is None and NOT_FOUND in result.msg and "SystemError" in result.details
    assert core_logs.lines("ERROR") == ["Could not start new Worker"] * 2
    with pytest.raises(TypeError, match="'username'"):
        api.launch_node(aws.region, size(), CloudInstanceConfig(), username=5)


def launch_and_wait(aws, peer_node_state=NodeState.RUNNING, dns="127.0.0.1"):
    listed = make_node("i-new", region=aws.region)
    listed.state, listed.dns_address = peer_node_state, dns
    aws.nodes = [listed]
    aws.launch_answer = (make_node("i-new", region=aws.region), OPResult(success=True))
    return api.launch_node(aws.region, size(), CloudInstanceConfig(instance_template=image("x", 0)),
                           wait_until_ready=True)


def test_launch_waits_until_the_worker_answers(peer, aws, core_logs):
    node, result = launch_and_wait(aws)
    assert result.success and node.instance_id == "i-new" and node.ready
    assert "Pinged new node. Ping time: " in core_logs.text
    assert peer.connections[-1].path == "/w0/"


def test_worker_that_never_answers_gives_its_instance_id(peer, aws, core_logs):
    peer.refuse_handshake = True
    node, result = launch_and_wait(aws)
    assert node is None and result.msg == "Could not start new Worker" and "i-new" in result.details
    assert len([h for h in peer.handshakes]) >= CoreDef.LAUNCHING_NODE_PING_CHECK_MAX_COUNT
    assert any(line.startswith("Could not connect to Worker.\n") for line in core_logs.lines("ERROR"))
    assert [c[0] for c in aws.calls] == ["launch_node"]  # the worker stays launched


@pytest.mark.parametrize("state, expected", [(NodeState.STOPPED, False), (NodeState.PENDING, False)])
def test_wait_gives_up_on_states(aws, state, expected, fast, core_logs, monkeypatch):
    set_constant(monkeypatch, "LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 1)  # each pass pauses 3 s
    listed = make_node("i-new", region=aws.region)
    listed.state = state
    aws.nodes = [listed]
    assert api.wait_until_node_to_be_ready(aws.region, "i-new", initial_wait_secs=0) is expected
    if state is NodeState.STOPPED:
        assert core_logs.lines("DEBUG")[-1].startswith("Worker not starting, running, pending")
    else:  # the passes ran out
        assert core_logs.lines("ERROR") == ["Could not connect to Worker.\n"]


def test_wait_times_out(aws, fast, monkeypatch, core_logs):
    set_constant(monkeypatch, "TIMEOUT_NODE_CONNECTION_SECS", 0)
    set_constant(monkeypatch, "START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS", 0)
    assert api.wait_until_node_to_be_ready(aws.region, "i-none", initial_wait_secs=0) is False
    assert core_logs.lines("DEBUG")[-1].startswith("Waiting for ")
    assert core_logs.lines("ERROR") == ["Could not reach node."]
    assert "Waited for too long for the Worker to start. Timing out" in core_logs.text


def test_private_address_that_never_answers_raises(aws, fast):
    listed = make_node("i-new", region=aws.region)
    listed.dns_address = "ip-10-0-0-1.ec2.internal"
    listed.port = 9  # nothing answers
    aws.nodes = [listed]
    with pytest.raises(ConnectionError) as info:
        api.wait_until_node_to_be_ready(aws.region, "i-new", wait_until_cloud_provider_ready=True,
                                        initial_wait_secs=30)
    assert str(info.value).endswith("\nPrivate DNS address: ip-10-0-0-1.ec2.internal\n")


def test_worker_refusing_certificates_raises_at_once(aws, fast, tmp_path):
    tls = WorkerPeer(root=str(tmp_path), port=0, tls=True).start()
    try:
        listed = make_node("i-new", region=aws.region)
        listed.port = tls.port  # neither 80 nor 50000: wss, checked against the public roots
        aws.nodes = [listed]
        with pytest.raises(ConnectionError, match="^SSL certificate failure"):
            api.wait_until_node_to_be_ready(aws.region, "i-new", initial_wait_secs=0)
        assert len(tls.handshakes) == 0
    finally:
        tls.stop()


def test_start_stop_pass_on_and_log(aws, core_logs):
    api.start_node(aws.region, None, "i-1", True)
    api.start_node(aws.region, None, "i-1", reboot=True)
    api.stop_node(aws.region, None, "i-1")
    assert aws.calls == [("start_node", "i-1", True, False), ("start_node", "i-1", False, True),
                         ("stop_node", "i-1")]
    assert core_logs.lines("DEBUG") == ["start Worker operation started", "reboot Worker operation started",
                                        "Stopping Worker started"]
    with pytest.raises(TypeError, match="'instance_id'"):
        api.stop_node(aws.region, None, 5)


def test_terminate_looks_the_worker_up_and_removes_its_folder(aws, core_logs):
    result = api.terminate_node(aws.region, None, "i-x")
    assert result.status == "warning" and result.msg == "Could not find Worker with instance i-x to terminate"
    assert aws.calls == []
    api.cloud_manager.set_node(make_node("i-1", region=aws.region))
    folder = InstanceFilesManager().get_instance_dir("u-i-1")
    os.makedirs(folder, exist_ok=True)
    aws.life_answer = OPResult(error=True, msg="no")
    assert api.terminate_node(aws.region, None, "i-1").msg == "no" and os.path.isdir(folder)
    aws.life_answer = OPResult(success=True)
    assert api.terminate_node(aws.region, None, "i-1", "done").success and not os.path.exists(folder)
    assert aws.calls[-1] == ("terminate_node", "i-1", "done")
