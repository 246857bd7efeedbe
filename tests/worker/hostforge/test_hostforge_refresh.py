"""Refresh of a node list from the provider, readiness pings to the worker's
system process, process-id carry-over, and the refresh of one node."""
import threading

import pytest

from forge_helpers import make_node, pings
from peers.worker import frame, result_footer
from tarvenacore.basekinds import OPResult
from tarvenacore.skyatlas import NodeState

# Readiness pings reach a local node's process 0 on the fixed port 127.0.0.1:50000: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")

LIST_ERROR = "Error occurred while refreshing Worker list"


def ok():
    return OPResult(success=True)


def test_running_nodes_are_pinged_and_marked_ready(manager, worker0):
    port = worker0.node_port
    worker0.system_stat = {"CPU_CORES": 8}
    result = ok()
    manager.set_node_list([make_node("pending", ready=True, port=port)])
    manager.answers.append(([make_node("run", port=port), make_node("pending", state=NodeState.PENDING, port=port)],
                            result))
    assert manager.refresh_node_list() is result
    run, pending = manager.get_node_list()
    assert (run.ready, run.system_stat, run.version) == (True, {"CPU_CORES": 8}, "24.3.0")
    assert (pending.ready, pending.system_stat) == (False, None)
    assert len(pings(worker0)) == 1
    assert manager.get_ready_node_next_in_line().instance_id == "run"


def test_node_whose_worker_stops_answering_is_no_longer_ready(manager, worker0):
    port = worker0.node_port
    manager.answers += [([make_node("run", port=port)], ok()), ([make_node("run", port=port)], ok())]
    manager.refresh_node_list()
    assert manager.get_node_list()[0].ready
    worker0.route("Ping")(lambda peer, request, conn: [frame(footer=result_footer("error", "busy"))])
    manager.refresh_node_list()
    assert not manager.get_node_list()[0].ready
    assert len(pings(worker0)) == 2


def test_provider_without_list_leaves_everything_alone(manager, worker0):
    port = worker0.node_port
    manager.set_node_list([make_node("a", ready=True, port=port)])
    result = OPResult(error=True, msg="nope")
    manager.answers.append((None, result))
    assert manager.refresh_node_list() is result
    assert [(n.instance_id, n.ready) for n in manager.get_node_list()] == [("a", True)]
    assert pings(worker0) == []


def test_empty_list_with_error_result_is_stored(manager):
    manager.set_node_list([make_node("a")])
    result = OPResult(error=True, msg="Could not list Workers")
    manager.answers.append(([], result))
    assert manager.refresh_node_list() is result
    assert manager.get_node_list() == []


def test_process_ids_are_carried_over_as_new_lists(manager):
    manager.set_node_list([make_node("a", state=NodeState.STOPPED, process_ids=[3, 5]),
                           make_node("b", state=NodeState.STOPPED)])
    fresh = [make_node("a", state=NodeState.STOPPED), make_node("a", state=NodeState.STOPPED, uuid="twin"),
             make_node("b", state=NodeState.STOPPED, process_ids=[7]), make_node("c", state=NodeState.STOPPED)]
    manager.answers.append((fresh, ok()))
    manager.refresh_node_list()
    assert [n.process_id_list for n in manager.get_node_list()] == [[3, 5], [3, 5], [7], []]


def test_process_ids_added_during_the_pings_are_kept(manager):
    """A process created on a node while the provider is asked is not lost."""
    manager.set_node_list([make_node("a", state=NodeState.STOPPED, process_ids=[1])])
    asked, go_on = threading.Event(), threading.Event()

    def slow_listing():
        asked.set()
        assert go_on.wait(30), "the test never let the listing go on"
        return [make_node("a", state=NodeState.STOPPED)], ok()

    manager.answers.append(slow_listing)
    t = threading.Thread(target=manager.refresh_node_list)
    t.start()
    try:
        assert asked.wait(30)
        node = manager.find_node_by_instance_id("a")
        node.process_id_list.append(2)
        manager.set_node(node)
    finally:
        go_on.set()
        t.join(30)
    assert not t.is_alive()
    assert manager.get_node_list()[0].process_id_list == [1, 2]


@pytest.mark.parametrize("answer, kind", [
    (RuntimeError("provider down"), "RuntimeError occurred: provider down"),
    (([], ok(), "extra"), "ValueError occurred: too many values to unpack (expected 2, got 3)"),
    (((make_node("a"),), ok()), "TypeError occurred: Argument 'node_list' has incorrect type "
                                "(expected list, got tuple)"),
])
def test_failed_refresh_returns_error_and_keeps_list(manager, core_logs, fast_retries, answer, kind):
    manager.set_node_list([make_node("old", state=NodeState.STOPPED)])

    def provider():
        if isinstance(answer, Exception):
            raise answer
        return answer
    manager.answers.append(provider)
    result = manager.refresh_node_list()
    assert not result.success
    assert result.msg == LIST_ERROR + "\n\n" + kind
    assert result.details.startswith(kind + "\n\n") and result.details.rstrip().endswith(kind.replace(" occurred", ""))
    assert [n.instance_id for n in manager.get_node_list()] == ["old"]
    assert core_logs.entries == [("DEBUG", LIST_ERROR, True)]


def test_refreshes_never_raise_when_the_list_is_locked(manager, short_locks, held, fast_retries):
    manager.answers.append(([make_node("a", state=NodeState.STOPPED)], ok()))
    held(manager._NodeManager__node_list_lock)
    listed = manager.refresh_node_list()
    one = manager.refresh_node(make_node("b", state=NodeState.STOPPED))
    assert listed.msg == LIST_ERROR + "\n\nTimeoutError occurred: "
    assert one.msg == "Error occurred while refreshing Worker\n\nTimeoutError occurred: "


def test_refresh_node_of_answering_worker(manager, worker0):
    port = worker0.node_port
    manager.set_node_list([make_node("a", process_ids=[1], port=port), make_node("b", port=port)])
    mine = make_node("a", process_ids=[4], port=port)
    result = manager.refresh_node(mine)
    assert result.success and result.msg is None
    assert (mine.ready, mine.system_stat) == (False, None)
    stored = manager.get_node_list()
    assert [(n.instance_id, n.ready, n.process_id_list) for n in stored] == [("a", True, [4]), ("b", False, [])]
    assert stored[0].system_stat == worker0.system_stat


@pytest.mark.parametrize("was_ready", [True, False])
def test_refresh_node_of_silent_worker_keeps_callers_flag(manager, fast_retries, was_ready):
    # Nothing listens on 127.0.0.2:50000: the ping fails and the refresh still succeeds.
    result = manager.refresh_node(make_node("new", address="127.0.0.2", ready=was_ready))
    assert result.success
    assert [(n.instance_id, n.ready) for n in manager.get_node_list()] == [("new", was_ready)]


def test_concurrent_refreshes_keep_every_process_id(manager):
    """Several threads refresh while another records new processes on a node:
    each refresh carries the ids over at the moment it stores its list."""
    manager.set_node_list([make_node("a", state=NodeState.STOPPED)])
    manager.list_instances = lambda: ([make_node("a", state=NodeState.STOPPED),
                                       make_node("b", state=NodeState.STOPPED)], ok())
    stop = threading.Event()
    failures = []

    def refresher():
        while not stop.is_set():
            if not manager.refresh_node_list().success:
                failures.append(1)

    threads = [threading.Thread(target=refresher) for _ in range(4)]
    for t in threads:
        t.start()
    for pid in range(1, 61):
        node = manager.find_node_by_instance_id("a")
        node.process_id_list.append(pid)
        manager.set_node(node)
    stop.set()
    for t in threads:
        t.join()
    assert failures == []
    assert manager.find_node_by_instance_id("a").process_id_list == list(range(1, 61))
