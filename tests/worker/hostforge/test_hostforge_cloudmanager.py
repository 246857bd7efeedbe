"""The cloud manager: its node-manager registry, the pool of idle websocket
clients, launches, life-cycle marks, images, and the module load."""
import threading
from types import SimpleNamespace

import pytest

from forge_helpers import LOCAL_FS, ScriptedManager, make_node, make_region
from threadrun import CountingLock
from tarvenacore import hostforge
from tarvenacore.basekinds import OPResult, OPResultErrorCode
from tarvenacore.skyatlas import (AWSCloudAuth, AWSRegion, CpuByolMpSubscription, CpuPaygMpSubscription,
                                  GpuByolMpSubscription, GpuPaygMpSubscription, InstanceTemplate,
                                  InstanceTemplatePayType as Pay, LocalCloudAuth, LocalContainerRegion, NodeState)

FLUSH_ALL_NEEDED = "If no node_uuid is provided flush_all=True must be explicitly set"


@pytest.fixture
def cm():
    return hostforge.CloudManager()


@pytest.fixture
def scripted(cm):
    """A Python node manager cached for the region "local"/"scripted"."""
    region = make_region("local", "scripted")
    manager = ScriptedManager(region)
    cm._cache_node_manager(region, manager)
    return region, manager


def aws_region():
    return AWSRegion("eu-west-1", "Europe (Ireland)", "eu1")


def keys():
    return AWSCloudAuth(aws_access_key_id="AKIDEXAMPLE", aws_secret_access_key="not-a-real-secret")


# ---- registry -------------------------------------------------------------------------

def test_regions_of_one_identity_share_one_manager(cm):
    a, b = LocalContainerRegion(), make_region("local", "container")
    assert a is not b and a.hash_key == b.hash_key
    manager = cm.get_node_manager(a)
    assert cm.get_node_manager(b) is manager
    cm.set_node(make_node("n1", region=a))
    assert cm.find_node_by_uuid("u-n1", b).instance_id == "n1"
    other = cm.get_node_manager(LOCAL_FS)
    assert type(other) is hostforge.LocalContainerNodeManager and other is not manager
    assert set(cm._node_manager_hashset) == {a.hash_key, LOCAL_FS.hash_key}


@pytest.mark.parametrize("cloud", ["aws", "GCP", ""])
def test_unknown_kind_is_not_supported_and_not_cached(cm, cloud):
    with pytest.raises(NotImplementedError) as err:
        cm.refresh_node_list(make_region(cloud, "eu-west-1"))
    assert str(err.value) == f"Cloud Region {cloud} is not supported"
    assert cm._node_manager_hashset == {}
    manager = cm._get_node_manager(aws_region(), keys(), "ann")
    assert type(manager) is hostforge.AWSNodeManager and (manager.username, manager.region) == ("ann", aws_region())


def test_aws_manager_needs_credentials_and_user(cm, monkeypatch):
    asked = []
    monkeypatch.setattr(cm.skysettings_manager, "get_skysettings", lambda region: asked.append(region))
    with pytest.raises(AssertionError):
        cm.get_node_list(aws_region())
    with pytest.raises(AssertionError):
        cm._get_node_manager(aws_region(), LocalCloudAuth(), "ann")
    assert cm._node_manager_hashset == {} and len(asked) == 1  # both given: no account lookup
    given = keys()
    manager = cm._get_node_manager(aws_region(), given, "ann")
    assert manager.auth is given and len(asked) == 1
    cm.refresh_node_list(aws_region(), keys(), "bob")
    assert cm.get_node_manager(aws_region()) is manager and (manager.auth, manager.username) == (given, "ann")


def test_configured_account_wins_over_a_lone_user_name(cm, monkeypatch):
    account = SimpleNamespace(cloud_auth=keys(), user_name="account-user")
    monkeypatch.setattr(cm.skysettings_manager, "get_skysettings", lambda region: account)
    manager = cm._get_node_manager(aws_region(), username="given-user")
    assert (manager.auth, manager.username) == (account.cloud_auth, "account-user")


def test_region_is_required_for_next_ready_and_instance_lookup(cm):
    with pytest.raises(AssertionError):
        cm.get_ready_node_next_in_line(None)
    with pytest.raises(AssertionError):
        cm.find_node_by_instance_id("i-1", None)
    with pytest.raises(TypeError, match="instance_id"):
        cm.find_node_by_instance_id(None, LOCAL_FS)
    assert cm._get_cached_node_manager(None) is None
    assert cm._node_manager_hashset == {}


def test_cache_lock_held_elsewhere(cm, short_locks, held):
    cm._node_manager_hashset_lock = lock = CountingLock()
    held(lock)
    with pytest.raises(TimeoutError):
        cm.get_node_list(LOCAL_FS)
    assert lock.takes == [(0.3, False)] and cm._node_manager_hashset == {}


def test_concurrent_first_use_caches_one_manager(cm, monkeypatch):
    built, second = [], threading.Event()

    class Slow(hostforge.LocalContainerNodeManager):
        def __init__(self, region):  # the first build lasts until another thread builds one too
            super().__init__(region)
            built.append(self)
            if len(built) == 1:
                second.wait(60)
            else:
                second.set()

    monkeypatch.setattr(hostforge, "LocalContainerNodeManager", Slow)
    got = []
    threads = [threading.Thread(target=lambda: got.append(cm.get_node_manager(LOCAL_FS))) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(built) > 1  # several threads built one...
    assert all(m is got[0] for m in got) and cm._node_manager_hashset[LOCAL_FS.hash_key] is got[0]  # ...one won


# ---- pool of idle clients ----------------------------------------------------------------

def client(uuid, pid):
    return SimpleNamespace(node=SimpleNamespace(uuid=uuid), process_id=pid)


def test_pool_hands_out_a_nodes_clients_oldest_first(cm):
    a1, b1, a2 = client("A", 1), client("B", 2), client("A", 3)
    for c in (a1, b1, a2):
        cm.add_to_socketline_pool(c)
    assert cm.get_from_socketline_pool("A") is a1 and cm.socketline_pool == [b1, a2]
    assert cm.get_from_socketline_pool("A") is a2 and cm.socketline_pool == [b1]
    assert cm.get_from_socketline_pool("A") is None and cm.socketline_pool == [b1]
    cm.add_to_socketline_pool(b1)
    assert [cm.get_from_socketline_pool("B"), cm.get_from_socketline_pool("B")] == [b1, b1]
    assert cm.get_from_socketline_pool("B") is None


@pytest.mark.parametrize("uuid, flush_all, result, left", [
    ("A", False, [1, 3], ["B"]),
    ("C", False, [], ["A", "B", "A"]),
    (None, True, [], []),
    ("A", True, [], []),
])
def test_flush(cm, uuid, flush_all, result, left):
    for c in (client("A", 1), client("B", 2), client("A", 3)):
        cm.add_to_socketline_pool(c)
    assert cm.flush_socketline_pool(uuid, flush_all=flush_all) == result
    assert [c.node.uuid for c in cm.socketline_pool] == left


def test_pool_refusals_change_nothing(cm, short_locks, held):
    cm.add_to_socketline_pool(client("A", 1))
    with pytest.raises(AssertionError, match=FLUSH_ALL_NEEDED):
        cm.flush_socketline_pool(None)
    with pytest.raises(TypeError, match="node_uuid"):
        cm.get_from_socketline_pool(None)
    with pytest.raises(TypeError, match="node_uuid"):
        cm.flush_socketline_pool(7)
    cm.add_to_socketline_pool(SimpleNamespace(node=SimpleNamespace(uuid="A")))  # no process id
    with pytest.raises(AttributeError):
        cm.flush_socketline_pool("A")
    assert len(cm.socketline_pool) == 2
    held(cm.socketline_pool_lock)
    for call in (lambda: cm.add_to_socketline_pool(client("B", 2)), lambda: cm.get_from_socketline_pool("A"),
                 lambda: cm.flush_socketline_pool(None, True)):
        with pytest.raises(TimeoutError):
            call()
    assert len(cm.socketline_pool) == 2


# ---- launches ----------------------------------------------------------------------------

def test_launch_passes_everything_but_dry_run(cm, scripted):
    region, manager = scripted
    answer = (None, OPResult(error=True, msg="no capacity"))
    manager.launch_answer = answer
    assert cm.launch_node(region, "auth", "size", "config", auto_shut_down_minutes=30) is answer
    assert manager.calls == [("launch_node", dict(auth="auth", instance_type_def="size", instance_config="config",
                                                   username=None, dry_run=False, wait=False,
                                                   auto_shut_down_minutes=30, additional_params=None))]
    with pytest.raises(TypeError, match="username"):
        cm.launch_node(region, None, "size", "config", username=5)


@pytest.mark.parametrize("code, success", [
    (OPResultErrorCode.DRY_RUN_OPERATION, True), (OPResultErrorCode.OPT_IN_REQUIRED, False), (None, False)])
def test_trial_launch(cm, scripted, code, success):
    region, manager = scripted
    result = OPResult(error=True, msg="refused", error_code=code)
    manager.launch_answer = (None, result)
    got = cm.try_launching_node(region, "auth", "size", "config", wait_until_cloud_provider_ready=True)
    assert got.success is success and (got is result) is not success
    assert manager.calls[0][1] == dict(auth="auth", instance_type_def="size", instance_config="config",
                                       username="dry_run", dry_run=True, wait=True, auto_shut_down_minutes=None,
                                       additional_params=None)


# ---- life cycle ------------------------------------------------------------------------

@pytest.mark.parametrize("call, state", [
    (lambda cm, r: cm.start_node(r, None, "a"), NodeState.STARTING),
    (lambda cm, r: cm.start_node(r, None, "a", reboot=True), NodeState.STARTING),
    (lambda cm, r: cm.stop_node(r, None, "a"), NodeState.STOPPING),
])
def test_start_and_stop_mark_first_node_unless_refused(cm, scripted, call, state):
    region, manager = scripted
    manager.set_node_list([make_node("a", ready=True), make_node("a", uuid="twin", ready=True)])
    assert call(cm, region) is None
    assert [(n.state, n.ready) for n in manager.get_node_list()] == [(state, False), (NodeState.RUNNING, True)]
    manager.set_node_list([make_node("a", ready=True)])
    manager.life_answer = OPResult(error=True, msg="refused")
    assert call(cm, region) is manager.life_answer
    assert [(n.state, n.ready) for n in manager.get_node_list()] == [(NodeState.RUNNING, True)]


def test_terminate(cm, scripted):
    region, manager = scripted
    manager.set_node_list([make_node("a", ready=True)])
    cm.add_to_socketline_pool(client("u-a", 4))
    manager.terminate_answer = OPResult(error=True, msg="nope")
    assert cm.terminate_node(region, None, "a") is manager.terminate_answer
    assert manager.get_node_list()[0].state is NodeState.RUNNING and len(cm.socketline_pool) == 1
    manager.terminate_answer = OPResult(success=True)
    assert cm.terminate_node(region, None, "a", stop_reason=None) is manager.terminate_answer
    assert [(n.state, n.ready) for n in manager.get_node_list()] == [(NodeState.SHUTTING_DOWN, False)]
    assert cm.socketline_pool == []
    assert cm.terminate_node(region, None, "not-listed").success  # nothing to mark
    assert manager.calls[-1] == ("terminate_node", "not-listed", None)


def test_terminate_flushes_pooled_clients_of_an_unlisted_node(cm, scripted):
    region, manager = scripted
    manager.terminate_answer = OPResult(success=True)
    mine = SimpleNamespace(node=make_node("a", uuid="aws-tag-uuid", region=region), process_id=4)
    elsewhere = SimpleNamespace(node=make_node("a", uuid="other", region=LOCAL_FS), process_id=5)
    another = SimpleNamespace(node=make_node("b", region=region), process_id=6)
    for c in (mine, elsewhere, another):
        cm.add_to_socketline_pool(c)
    assert manager.get_node_list() == []  # never listed, or dropped by a refresh
    assert cm.terminate_node(region, None, "a").success
    assert cm.socketline_pool == [elsewhere, another]


@pytest.mark.parametrize("call, name", [
    (lambda cm, r: cm.start_node(r, None, None), "instance_id"),
    (lambda cm, r: cm.stop_node(r, None, 3), "instance_id"),
    (lambda cm, r: cm.terminate_node(r, None, "a", stop_reason=1), "stop_reason"),
    (lambda cm, r: cm.create_key_pair(r, None, None, None), "key_pair_name"),
    (lambda cm, r: cm.create_key_pair(r, None, "k", b"ann"), "username"),
    (lambda cm, r: cm.delete_key_pair(r, None, 1), "key_pair_name"),
])
def test_entry_type_tests_come_first(cm, scripted, call, name):
    region, manager = scripted
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        call(cm, region)
    assert manager.calls == []


def test_mark_that_times_out_after_the_request(cm, scripted, short_locks, held):
    region, manager = scripted
    held(manager._NodeManager__node_list_lock)
    with pytest.raises(TimeoutError):
        cm.stop_node(region, None, "a")
    assert manager.calls == [("stop_node", "a")]


# ---- images --------------------------------------------------------------------------------

def tmpl(tid, pay, gpu):
    return InstanceTemplate(instance_template_id=tid, region=LOCAL_FS, product_pay_type=pay, is_gpu=gpu)


class Unreadable:
    """A template whose pay type must not be read."""
    is_gpu = False

    @property
    def product_pay_type(self):
        raise AssertionError("pay type read")


@pytest.mark.parametrize("subscription, expected", [
    (GpuByolMpSubscription(), "gpu-byol-1"), (GpuPaygMpSubscription(), "gpu-payg"),
    (CpuByolMpSubscription(), "cpu-byol"), (CpuPaygMpSubscription(), None), (None, None), ("other", None)])
def test_default_image_of_a_subscription(cm, scripted, subscription, expected):
    region, manager = scripted
    gpu_first = [Unreadable()] if isinstance(subscription, (GpuByolMpSubscription, GpuPaygMpSubscription)) else []
    manager.templates_answer = (gpu_first + [
        tmpl("cpu-byol", Pay.MP_BYOL, False), tmpl("gpu-payg", Pay.MP_PAYG, True), tmpl("gpu-byol-1", Pay.MP_BYOL, True),
        tmpl("gpu-byol-2", Pay.MP_BYOL, True), tmpl("dev", Pay.DEV, False)], OPResult(success=True))
    found = cm.get_default_instance_template(region, None, subscription)
    assert (found.instance_template_id if found else None) == expected
    assert manager.calls == [("list_instance_templates", True)]


def test_no_default_image_among_dev_or_no_images(cm, scripted):
    region, manager = scripted
    manager.templates_answer = ([tmpl("dev", Pay.DEV, False), tmpl("dev-gpu", Pay.DEV, True)], None)
    for sub in (CpuPaygMpSubscription(), GpuPaygMpSubscription(), CpuByolMpSubscription(), GpuByolMpSubscription()):
        assert cm.get_default_instance_template(region, None, sub) is None
    manager.templates_answer = ([], OPResult(error=True, msg="down"))
    assert cm.get_default_instance_template(region, None, CpuPaygMpSubscription()) is None
    with pytest.raises(TypeError, match="instance_templates"):
        hostforge.CloudManager._CloudManager__extract_instance_template((), Pay.DEV, False)


def test_image_listing_hands_is_public_on(cm, scripted):
    region, manager = scripted
    assert cm.list_current_instance_templates(region, None, is_public=False) is manager.templates_answer
    assert manager.calls == [("list_instance_templates", False)]


# ---- module load ----------------------------------------------------------------------------

def test_load_without_the_aws_sdk(run_py):
    out = run_py("""
        import sys
        sys.modules['boto3'] = None
        sys.modules['botocore'] = None
        from tarvenacore import hostforge
        import tarvenacore.hostforge as again
        assert again.cloud_manager_glbl is hostforge.cloud_manager_glbl
        other = hostforge.CloudManager()
        assert other._node_manager_hashset is not hostforge.cloud_manager_glbl._node_manager_hashset
        assert 'boto3' not in [m for m in sys.modules if sys.modules[m] is not None]
        lock = hostforge.aws_node_manager_client_lock
        assert lock.acquire(False) and type(lock).__name__ == 'lock'
        print(hostforge.cloud_manager_glbl.logger.name, hostforge.cloud_manager_glbl._node_manager_hashset)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "CloudManager {}"
