"""The node list of a node manager: private deep copies behind a lock, the
abstract interface as Python code sees it, and state marks."""
import os
import threading

import pytest

from forge_helpers import ScriptedManager, make_node, make_region
from threadrun import CountingLock
from tarvenacore import hostforge
from tarvenacore.skyatlas import NodeState

LOCK = "_NodeManager__node_list_lock"


def ids(manager):
    return [(n.instance_id, n.uuid) for n in manager.get_node_list()]


# ---- abstract classes -----------------------------------------------------------------

def test_abstract_classes_cannot_be_built():
    with pytest.raises(TypeError, match="abstract"):
        hostforge.NodeManager(make_region())
    with pytest.raises(TypeError, match="abstract"):
        hostforge.CloudKeyPairManager()


def test_incomplete_python_subclass_is_refused_and_complete_one_works():
    class Incomplete(hostforge.NodeManager):
        def list_instances(self):
            return [], None

    with pytest.raises(TypeError, match="launch_node"):
        Incomplete(make_region())
    manager = ScriptedManager()
    assert manager.get_node_list() == [] and manager.region.name == "container"
    assert manager.logger.name == "tarvena.core"


def test_family_of_classes():
    assert hostforge.AWSNodeManager.__bases__ == (hostforge.NodeManager, hostforge.CloudKeyPairManager)
    for cls in (hostforge.K8sNodeManager, hostforge.LocalContainerNodeManager):
        assert cls.__bases__ == (hostforge.NodeManager,)
        assert not issubclass(cls, hostforge.CloudKeyPairManager)
    assert hostforge.AWSNodeManager.tarvena_security_group_name == "tarvena-security-group"
    local = hostforge.LocalContainerNodeManager(make_region())
    assert isinstance(local, hostforge.NodeManager) and not isinstance(local, hostforge.CloudKeyPairManager)


def test_base_bodies_do_nothing():
    manager = ScriptedManager()
    assert hostforge.NodeManager.list_instances(manager) is None
    assert hostforge.NodeManager.terminate_node(manager, "a") is None
    assert hostforge.CloudKeyPairManager.create_key_pair(manager, "k", None) is None


# ---- reads and writes -------------------------------------------------------------------

def test_new_manager_is_empty(manager):
    assert manager.get_node_list() == []
    assert manager.find_node_by_instance_id("i-1") is None
    assert manager.find_node_by_uuid("u-i-1") is None
    assert manager.get_ready_node_next_in_line() is None


def test_set_node_appends_then_replaces_first_equal_id_in_place(manager):
    manager.set_node(make_node("a"))
    manager.set_node(make_node("b"))
    manager.set_node_list([make_node("a", uuid="1"), make_node("b"), make_node("a", uuid="2")])
    manager.set_node(make_node("a", uuid="new"))
    assert ids(manager) == [("a", "new"), ("b", "u-b"), ("a", "2")]
    assert manager.find_node_by_instance_id("a").uuid == "new"
    manager.set_node(make_node("c"))
    assert ids(manager)[-1] == ("c", "u-c") and len(ids(manager)) == 4


def test_absent_instance_ids_match_each_other_but_are_never_found(manager):
    manager.set_node_list([make_node(None, uuid="x"), make_node("b")])
    manager.set_node(make_node(None, uuid="y"))
    assert ids(manager) == [(None, "y"), ("b", "u-b")]
    with pytest.raises(TypeError, match="instance_id"):
        manager.find_node_by_instance_id(None)


def test_stored_nodes_are_private_copies(manager):
    node = make_node("a", process_ids=[1])
    nodes = [node]
    manager.set_node_list(nodes)
    node.process_id_list.append(2)
    node.state = NodeState.STOPPED
    nodes.append(make_node("b"))
    read = manager.get_node_list()
    assert [(n.instance_id, n.process_id_list, n.state) for n in read] == [("a", [1], NodeState.RUNNING)]
    read[0].process_id_list.append(9)
    manager.find_node_by_uuid("u-a").process_id_list.append(9)
    again = manager.get_node_list()
    assert again is not read and again[0] is not read[0] and again[0].process_id_list == [1]
    assert again[0].region is not node.region


def test_next_ready_node_follows_list_order(manager):
    manager.set_node_list([make_node("a"), make_node("b", ready=True), make_node("c", ready=True)])
    assert manager.get_ready_node_next_in_line().instance_id == "b"
    manager.set_node_list([make_node("a")])
    assert manager.get_ready_node_next_in_line() is None


@pytest.mark.parametrize("call, arg, text", [
    ("set_node_list", (1, 2), "Argument 'node_list' has incorrect type (expected list, got tuple)"),
    ("set_node_list", None, "Argument 'node_list' has incorrect type (expected list, got NoneType)"),
    ("find_node_by_instance_id", 5, "Argument 'instance_id' has incorrect type (expected str, got int)"),
    ("find_node_by_uuid", None, "Argument 'uuid' has incorrect type (expected str, got NoneType)"),
    ("change_node_state", None, "Argument 'instance_id' has incorrect type (expected str, got NoneType)"),
])
def test_wrong_argument_types(manager, call, arg, text):
    manager.set_node(make_node("a"))
    extra = (NodeState.STOPPED,) if call == "change_node_state" else ()
    with pytest.raises(TypeError) as err:
        getattr(manager, call)(arg, *extra)
    assert str(err.value) == text
    assert ids(manager) == [("a", "u-a")]


@pytest.mark.parametrize("call, args", [
    ("get_node_list", ()), ("set_node_list", ([],)), ("set_node", (make_node("z"),)),
    ("find_node_by_instance_id", ("a",)), ("find_node_by_uuid", ("u-a",)), ("get_ready_node_next_in_line", ()),
    ("change_node_state", ("a", NodeState.STOPPED)),
])
def test_lock_held_elsewhere_times_out_and_changes_nothing(manager, short_locks, held, call, args):
    manager.set_node(make_node("a"))
    lock = CountingLock()
    setattr(manager, LOCK, lock)
    held(lock)
    with pytest.raises(TimeoutError) as err:
        getattr(manager, call)(*args)
    assert lock.takes == [(0.3, False)]  # the 0.3 s lock time-out, once
    assert err.value.args == ()
    manager.__dict__[LOCK] = threading.Lock()  # a free lock again, to read the list
    assert [(n.instance_id, n.state) for n in manager.get_node_list()] == [("a", NodeState.RUNNING)]


def test_uncopyable_node_leaves_list_and_lock_as_they_were(manager):
    manager.set_node(make_node("a"))
    bad = make_node("b")
    bad.additional_params = open(os.devnull)  # cannot be deep-copied
    with pytest.raises(TypeError):
        manager.set_node(bad)
    with pytest.raises(TypeError):
        manager.set_node_list([make_node("c"), bad])
    assert not getattr(manager, LOCK).locked()
    assert ids(manager) == [("a", "u-a")]


# ---- state marks -----------------------------------------------------------------------

def test_change_node_state_marks_first_stored_node_only(manager):
    manager.set_node_list([make_node("a", ready=True), make_node("a", uuid="second", ready=True)])
    manager.change_node_state("a", NodeState.STOPPING)
    manager.change_node_state("missing", NodeState.STOPPED)
    assert [(n.state, n.ready) for n in manager.get_node_list()] == [
        (NodeState.STOPPING, False), (NodeState.RUNNING, True)]
    manager.change_node_state(instance_id="a", node_state=NodeState.RUNNING, ready=True)
    assert manager.get_ready_node_next_in_line().uuid == "u-a"


# ---- several threads -------------------------------------------------------------------

def test_concurrent_set_node_loses_nothing(manager):
    def writer(k):
        for i in range(40):
            manager.set_node(make_node(f"{k}-{i}"))
            manager.change_node_state(f"{k}-{i}", NodeState.STOPPED)

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    nodes = manager.get_node_list()
    assert sorted(n.instance_id for n in nodes) == sorted(f"{k}-{i}" for k in range(6) for i in range(40))
    assert {n.state for n in nodes} == {NodeState.STOPPED}
