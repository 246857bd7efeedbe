"""Cluster regions through the cloud manager, against the console peer."""
import pytest

from peers.console import API
from tarvenacore import hostforge
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basekinds import OPResultErrorCode
from tarvenacore.helmline import K8sResponseConverter
from tarvenacore.skyatlas import CloudInstanceConfig, InstanceTemplate, K8sRegion, NodeState

from forge_helpers import make_region

EMAIL = "ann@corp.example"
SIZE = {"name": "small", "cpu_cores": 2, "memory_gb": "4", "gpus": 0, "default": True}
IMAGE = {"url": "registry.example/worker:1.4", "version": "1.4", "min_app_version": "1.0",
         "rec_app_version": "1.2", "order": 5}
PODS = API + "workernode/workernode/"
NOT_SUPPORTED = "Starting and stopping a Worker is not supported in this region"


@pytest.fixture
def peer(console):
    console.add_user(EMAIL, "Pa55-w0rd!secret", username="ann")
    console.worker_types.append(dict(SIZE))
    console.worker_templates.append(dict(IMAGE))
    return console


@pytest.fixture
def region(peer):
    conf = K8sConfig(host_url=peer.host_url, email=EMAIL, refresh_token=peer.issue_refresh_token(EMAIL))
    return K8sRegion(conf, name="blue")


@pytest.fixture
def cm():
    return hostforge.CloudManager()


def size_def():
    return K8sResponseConverter.convert_worker_node_type_dict_to_instance_type(dict(SIZE))


def launch_config(region, name=None, image=True):
    tmpl = InstanceTemplate(instance_template_id=IMAGE["url"], region=region) if image else None
    return CloudInstanceConfig(instance_template=tmpl, name=name)


def worker_calls(peer, method=None):
    return [r for r in peer.requests if r.path.startswith(PODS) and (method is None or r.method == method)]


def test_launch_refresh_and_find_again(peer, region, cm):
    config = launch_config(region)
    node, result = cm.launch_node(region, None, size_def(), config, username="ann")
    assert result.success and config.name == "Worker-1"
    assert type(cm.get_node_manager(region)) is hostforge.K8sNodeManager
    assert cm.get_node_list(region) == []
    assert cm.refresh_node_list(region).success
    found = cm.find_node_by_instance_id(node.instance_id, region)
    assert (found.uuid, found.state, found.ready) == (node.instance_id, NodeState.PENDING, False)
    form = worker_calls(peer, "POST")[0].form
    assert (form["display_name"], form["container_image"], form["worker_node_type"]) == (
        "Worker-1", IMAGE["url"], "small")


def test_launch_without_template_posts_nothing(peer, region, cm):
    with pytest.raises(AssertionError):
        cm.launch_node(region, None, size_def(), launch_config(region, name="w", image=False))
    assert worker_calls(peer, "POST") == []


def test_trial_launch_creates_no_worker(peer, region, cm):
    result = cm.try_launching_node(region, None, size_def(), launch_config(region, name="w"))
    assert result.success and result.msg is None and result.error_code is None
    manager = cm.get_node_manager(region)
    node, answer = manager.launch_node(size_def(), launch_config(region, name="w"), dry_run=True)
    assert node is None and answer.error_code is OPResultErrorCode.DRY_RUN_OPERATION
    assert worker_calls(peer, "POST") == [] and peer.workers == []


def test_start_and_stop_are_refused_and_mark_nothing(peer, region, cm):
    peer.workers.append({"instance_id": "wn-1", "name": "pod-a", "wn_type": dict(SIZE), "state": "RUNNING",
                         "container_image": IMAGE["url"]})
    cm.refresh_node_list(region)
    before = len(peer.requests)
    for result in (cm.start_node(region, None, "wn-1", reboot=True), cm.stop_node(region, None, "wn-1")):
        assert not result.success and result.msg == NOT_SUPPORTED
    assert len(peer.requests) == before
    assert cm.find_node_by_uuid("wn-1", region).state is NodeState.RUNNING


def test_terminate_marks_node_and_flushes_its_pooled_clients(peer, region, cm):
    peer.workers.append({"instance_id": "wn-1", "name": "pod-a", "wn_type": dict(SIZE), "state": "PENDING",
                         "container_image": IMAGE["url"]})
    cm.refresh_node_list(region)
    node = cm.find_node_by_instance_id("wn-1", region)
    node.ready = True
    cm.set_node(node)
    other = type("Client", (), {})()
    other.node, other.process_id = type("N", (), {"uuid": "other"})(), 9
    mine = type("Client", (), {})()
    mine.node, mine.process_id = node, 4
    cm.add_to_socketline_pool(mine)
    cm.add_to_socketline_pool(other)
    result = cm.terminate_node(region, None, "wn-1")
    assert result.success
    assert worker_calls(peer, "DELETE")[0].query == {"stop_reason": ["api_requested"]}
    stored = cm.find_node_by_instance_id("wn-1", region)
    assert (stored.state, stored.ready) == (NodeState.SHUTTING_DOWN, False)
    assert cm.socketline_pool == [other]


def test_copies_of_a_pod_node_get_a_token_lock_of_their_own(peer, region, cm, held):
    """The token manager's lock cannot be copied: each copy gets a new one, so
    a copy is made (and usable) even while the stored node's lock is held."""
    peer.workers.append({"instance_id": "wn-1", "name": "pod-a", "wn_type": dict(SIZE), "state": "PENDING",
                         "container_image": IMAGE["url"]})
    cm.refresh_node_list(region)
    stored = cm.get_node_manager(region)._NodeManager__node_list[0]
    held(stored.passdesk._lock)
    copies = [cm.get_node_list(region)[0], cm.find_node_by_instance_id("wn-1", region)]
    locks = [stored.passdesk._lock] + [c.passdesk._lock for c in copies]
    assert len({id(lock) for lock in locks}) == 3
    assert [lock.locked() for lock in locks] == [True, False, False]
    assert copies[0].get_jwt_access_token()  # the copy's own token manager works


def test_failed_terminate_changes_nothing(peer, region, cm):
    peer.workers.append({"instance_id": "wn-1", "name": "pod-a", "wn_type": dict(SIZE), "state": "RUNNING",
                         "container_image": IMAGE["url"]})
    cm.refresh_node_list(region)
    result = cm.terminate_node(region, None, "wn-404", stop_reason="user stopped it")
    assert not result.success and result.msg.startswith("Could not terminate Worker.")
    assert cm.find_node_by_instance_id("wn-1", region).state is NodeState.RUNNING


def test_refused_listing_empties_the_list(peer, region, cm):
    peer.workers.append({"instance_id": "wn-1", "name": "pod-a", "wn_type": dict(SIZE), "state": "PENDING",
                         "container_image": IMAGE["url"]})
    cm.refresh_node_list(region)
    peer.script("GET", PODS, status=500, body={"msg": "down"})
    nodes, result = cm.list_instances(region)
    assert nodes == [] and result.msg.startswith("Could not list Workers")
    peer.script("GET", PODS, status=500, body={"msg": "down"})
    assert not cm.refresh_node_list(region).success
    assert cm.get_node_list(region) == []


def test_images_and_sizes(peer, region, cm):
    public, result = cm.list_current_instance_templates(region)
    private, _ = cm.list_current_instance_templates(region, None, is_public=False)
    assert result.success and [t.instance_template_id for t in public] == [IMAGE["url"]]
    assert [t.instance_template_id for t in private] == [IMAGE["url"]]
    sizes, result = cm.list_instance_types(region)
    assert result.success and [s.instance_type for s in sizes] == ["small"]


@pytest.mark.parametrize("call, text", [
    (lambda cm, r: cm.create_key_pair(r, None, "kp", None), "Creating key pair is only supported for Cloud regions"),
    (lambda cm, r: cm.delete_key_pair(r, None, "kp"), "Deleting key pair is only supported for Cloud regions"),
])
def test_key_pairs_are_refused(peer, region, cm, call, text):
    with pytest.raises(AssertionError, match=text):
        call(cm, region)


def test_cluster_manager_needs_a_cluster_region(cm):
    with pytest.raises(AssertionError):
        hostforge.K8sNodeManager(make_region("k8s", "blue"))
    with pytest.raises(AssertionError):
        cm.get_node_manager(make_region("k8s", "blue"))
    assert cm._node_manager_hashset == {}
