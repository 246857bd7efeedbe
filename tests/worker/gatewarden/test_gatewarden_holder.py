"""The per-caller process holder against the worker peer."""
import pytest

from peers.worker import CAPACITY_TEXT, process_table
from peers.worker_nodes import release_pool, settle
from tarvenacore.api_def import PingRequest
from tarvenacore.basekinds import OPResult
from tarvenacore.gatewarden import WebsClientManager, gatewarden_glbl as api

# The worker peer binds the fixed loopback ports 80 and 443: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")

DETAILS = ("One of the following can help: \n- Close unused worksheets\n- Cancel active connections in Explore tab"
           "\n- Restart the app\n- Create a new Worker\n- Use larger Workers with more capacity")


def set_capacity(node, free):
    node.system_stat = {"MAX_PROCESS_COUNT": 4, "PROCESS_MEMORY_LIST": [1] * (4 - free)}
    assert node.free_process_count == free


def used(holder):
    client, result = holder.get_socketline()
    assert result.success
    assert api.get_op_result(PingRequest(), socketline=client).success  # connects, then closes
    return client


def test_constructor_needs_a_node():
    with pytest.raises(AssertionError, match="^Worker must be provided to create socketline$"):
        WebsClientManager(None)


@pytest.mark.parametrize("free", [0, -1])
def test_no_capacity_refuses_even_with_a_reusable_client(peer, node, free):
    node.name = "Worker-7"
    holder = WebsClientManager(node)
    held = used(holder)
    set_capacity(node, free)
    client, result = holder.get_socketline()
    assert client is None and result.error
    assert result.msg == ("Worker Worker-7 does not have any free process capacity left. Please view details "
                          "for more info.")
    assert result.details == DETAILS and len(DETAILS) == 180
    assert holder._socketline is held and peer.requests("KillProcess") == []
    holder.delete()


def test_idle_client_is_reused_and_unused_one_replaced(peer, node, core_logs):
    holder = WebsClientManager(node)
    assert node.free_process_count is None  # no statistics: no check
    first, _ = holder.get_socketline()
    second, result = holder.get_socketline()  # webs None: never used, so replaced
    assert result.success and second is not first
    settle()
    assert first.process_id not in process_table(peer)
    api.get_op_result(PingRequest(), socketline=second)
    creations = len(peer.requests("CreateProcess"))
    again, _ = holder.get_socketline()
    assert again is second and len(peer.requests("CreateProcess")) == creations
    assert (f"Using existing process for Worker: i-1 - process id: {second.process_id} - class: "
            "WebsClientManager") in core_logs.lines("DEBUG")
    holder.delete()


def test_open_connection_is_killed_and_replaced(peer, node):
    holder = WebsClientManager(node)
    client, _ = holder.get_socketline()
    api.get_op_result(PingRequest(), socketline=client, auto_shutdown=False)
    assert client.webs.connected
    new, _ = holder.get_socketline()
    assert new is not client
    client.disconnect()
    holder.delete_async()


def test_failed_creation_is_returned_and_the_old_client_forgotten(peer, node):
    holder = WebsClientManager(node)
    old, _ = holder.get_socketline()
    release_pool()
    peer.max_processes = 0
    client, result = holder.get_socketline()
    assert client is None and result.msg == CAPACITY_TEXT
    assert holder._socketline is None  # its kill was requested
    settle()
    assert old.process_id not in process_table(peer)


def test_creation_raising_gives_the_capacity_texts_with_the_error(peer, node, monkeypatch):
    monkeypatch.setattr(type(api), "create_process", lambda self, n: 1 / 0)
    client, result = WebsClientManager(node).get_socketline()
    assert client is None and result.msg.startswith("Worker ") and "ZeroDivisionError" in result.msg
    assert DETAILS in result.details and "Traceback" in result.details


def test_no_error_but_no_client_is_an_error(peer, node, monkeypatch, core_logs):
    monkeypatch.setattr(type(api), "create_process", lambda self, n: (None, None, OPResult(success=True)))
    holder = WebsClientManager(node)
    client, result = holder.get_socketline()
    assert client is None and result.error and holder._socketline is None
    assert core_logs.lines("DEBUG")[-1] == "New process for Worker: i-1 - process id: ? - class: WebsClientManager"


def test_delete_kills_once_and_logs(peer, node, core_logs):
    holder = WebsClientManager(node)
    holder.delete()
    assert core_logs.lines("INFO") == [] and peer.requests() == []
    client = used(holder)
    holder.delete()
    assert client.process_id not in process_table(peer)
    assert core_logs.lines("INFO") == [f"Killing process id sync: {client.process_id} @ worker.uuid: u-i-1"]
    holder.delete()
    assert len(peer.requests("KillProcess")) == 1


def test_derived_class_name_in_the_lines(peer, node, core_logs):
    class SheetHolder(WebsClientManager):
        pass
    holder = SheetHolder(node)
    holder.get_socketline()
    assert core_logs.lines("DEBUG")[-1].endswith(" - class: SheetHolder")
    holder.delete_async()
