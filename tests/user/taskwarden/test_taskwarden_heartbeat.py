"""The heartbeat: one daemon thread per loaded handle, holding only a weak
reference to it; it beats no faster than its period (read at every use),
only when the client is idle and no other exchange of the client is in
flight, gives up after too many failures, and never keeps the interpreter
from exiting."""
import gc
import threading
import time

import pytest

from peers.worker import _ok, process_table
from peers.worker_nodes import make_node
from proc_helpers import SALES
from tarvenacore import taskwarden
from tarvenacore.gatewarden import gatewarden_glbl
from tarvenacore.taskwarden import Process
from coredef_values import set_constant

pytestmark = pytest.mark.xdist_group("worker-ports")


def heartbeat_threads():
    return {t for t in threading.enumerate() if t.name == "tarvena-heartbeat" and t.is_alive()}


def heartbeat_of(handle):
    """The thread of the handle's heartbeat (it stays recorded after it ended)."""
    return taskwarden._heartbeats[handle][1]


def ended(thread):
    thread.join(30)
    return not thread.is_alive()


def beat_times(peer):
    return [m for m in peer.messages if m.name == "HeartBeat"]


@pytest.fixture
def beating(node, monkeypatch):
    """A handle loaded while the heartbeat period is 0.2 seconds; killed at the end."""
    set_constant(monkeypatch, "PROC_HEART_BEAT_SEC", 0.2)
    proc = Process(node, None)
    proc.load(dict(SALES))
    yield proc
    proc.kill()


def wait_for(cond, timeout=30.0):
    end = time.monotonic() + timeout
    while not cond() and time.monotonic() < end:
        time.sleep(0.02)
    return cond()


def test_beats_no_faster_than_its_period(beating, peer, monkeypatch):
    # Arrival times at the peer: beats at least a period apart (half of one
    # allowed for delivery), however slow the machine is.
    loaded = beating
    assert wait_for(lambda: len(beat_times(peer)) >= 4, timeout=30)
    beats = [m.at for m in beat_times(peer)]
    assert all(b - a >= 0.1 for a, b in zip(beats, beats[1:]))
    assert loaded._heart_beat_failure_count == 0
    # traffic of the user keeps it quiet: no beat follows a request of the
    # user by less than the period (half of it allowed for delivery)
    set_constant(monkeypatch, "PROC_HEART_BEAT_SEC", 0.5)
    start = time.monotonic()
    for _ in range(8):
        loaded.wait_until_done()
        time.sleep(0.1)
    later = [m for m in peer.messages if m.at > start + 0.6]
    for previous, msg in zip(later, later[1:]):
        if msg.name == "HeartBeat":
            assert previous.name == "HeartBeat" or msg.at - previous.at >= 0.25


def test_one_heartbeat_per_handle_and_none_while_an_exchange_is_in_flight(beating, peer, monkeypatch):
    loaded = beating
    own, before = heartbeat_of(loaded), heartbeat_threads()
    loaded.load(dict(SALES))  # a load on a live handle starts no second heartbeat
    assert heartbeat_of(loaded) is own and own.is_alive() and heartbeat_threads() - before == set()
    loaded.wait_until_done()
    lock = taskwarden._client_locks[loaded.sheetdesk.socketline]
    with lock:  # an exchange of the user's thread in flight
        before = len(beat_times(peer))
        time.sleep(0.8)
        assert len(beat_times(peer)) == before and loaded._heart_beat_failure_count == 0
    assert wait_for(lambda: len(beat_times(peer)) > before)


def test_gives_up_after_too_many_failures(node, peer, monkeypatch, sdk_logs):
    peer.route("HeartBeat")(lambda p, request, conn: _ok(status="error", msg="no"))
    set_constant(monkeypatch, "PROC_HEART_BEAT_STOP_AFTER_FAILS", 2)
    set_constant(monkeypatch, "PROC_HEART_BEAT_SEC", 0.05)
    loaded = Process(node, None)
    loaded.load(dict(SALES))
    assert wait_for(lambda: not loaded.alive)
    assert len(beat_times(peer)) == 3 and loaded._heart_beat_failure_count == 3
    assert "Process heartbeat failed too many times. Quitting heartbeat." in sdk_logs.lines("debug")
    assert ended(heartbeat_of(loaded))
    gatewarden_glbl.kill_process(loaded.sheetdesk.node, loaded.proc_id, kill_async=False)


def test_kill_stops_the_heartbeat(loaded):
    own = heartbeat_of(loaded)
    assert own.is_alive()
    loaded.kill()
    assert ended(own)


def test_a_handle_nobody_holds_is_released_and_killed(node, peer, monkeypatch):
    set_constant(monkeypatch, "PROC_HEART_BEAT_SEC", 0.05)
    proc = Process(node, None)
    proc.load(dict(SALES))
    assert len(process_table(peer)) == 2
    own = heartbeat_of(proc)
    del proc
    gc.collect()
    assert wait_for(lambda: sorted(process_table(peer)) == [0])
    assert ended(own)


def test_a_script_that_never_kills_exits(peer, run_py):
    script = """
        import time
        from coredef_values import set_constant_in_child
        from tarvenacore.skyatlas import CloudRegion, LocalCloudNode, NodeState
        from tarvenacore.taskwarden import Process
        set_constant_in_child("PROC_HEART_BEAT_SEC", 0.05)
        node = LocalCloudNode(region=CloudRegion("local", "container", "Container", "co"), instance_id="i-1",
                              uuid="u-i-1", dns_address="127.0.0.1", state=NodeState.RUNNING)
        node.port = 80
        proc = Process(node, None)
        proc.load({"conn_type": "WORKER_FILE", "file_path": "/home/ubuntu/data/sales.csv"})
        time.sleep(0.3)
        print("loaded", proc.alive, flush=True)
    """
    # a script kept alive by its heartbeat would run on past this generous deadline (and fail with it)
    result = run_py(script, timeout=120).check()
    assert "loaded True" in result.stdout
    assert beat_times(peer)  # it was beating
    for pid in sorted(process_table(peer))[1:]:  # whatever the release at exit did not end
        gatewarden_glbl.kill_process(make_node(), pid, kill_async=False)
