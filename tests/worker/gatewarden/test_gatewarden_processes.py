"""Worker processes through the worker's system process, the process pool,
kills, the service restart and replication, against the worker peer (its
process table is checked at the end of every test)."""
import os
import threading

import pytest

from peers.worker import CAPACITY_TEXT, NO_BODY, frame, process_table, result_footer, response
from peers.worker_nodes import make_node, settle
from tarvenacore.api_def import PingRequest
from tarvenacore.gatewarden import gatewarden_glbl as api
from tarvenacore.hostcargo import InstanceFilesManager

# The worker peer binds the fixed loopback ports 80 and 443: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")


def creations(peer):
    return peer.requests("CreateProcess")


def test_fresh_process_without_pool(peer, node, core_logs):
    client, pid, result = api.create_process(node, pool=False)
    assert result.success and (client.process_id, client.os_pid, pid) == (pid, 40000 + pid, pid)
    assert node.process_id_list == [pid] and client.webs is None
    assert api.get_op_result(PingRequest(), socketline=client).success
    assert peer.connections[-1].path == f"/w{pid}/"
    assert core_logs.lines("DEBUG")[-1] == f"Client is returning process: {pid} (fresh)"
    settle()
    assert len(creations(peer)) == 1 and api.cloud_manager.socketline_pool == []
    api.kill_process(node, pid, kill_async=False)


def test_pool_hands_out_the_refilled_process(peer, node, core_logs):
    first, pid1, _ = api.create_process(node)
    settle()
    assert len(creations(peer)) == 2  # the fresh one and one refill
    second, pid2, result = api.create_process(node)
    assert result.success and pid2 != pid1 and second.node is node
    assert f"Client is returning process: {pid2} (from client pool)" in core_logs.lines("DEBUG")
    settle()
    assert len(creations(peer)) == 3 and len(api.cloud_manager.socketline_pool) == 1
    for pid in (pid1, pid2):
        assert api.kill_process(node, pid, kill_async=False).success


def test_pool_matches_nodes_by_uuid_oldest_first(peer, node):
    other = make_node("i-2")
    api._add_to_process_pool_async(other)
    api._add_to_process_pool_async(node)
    api._add_to_process_pool_async(node)
    oldest = api.cloud_manager.socketline_pool[1]
    client, pid, _ = api.create_process(make_node("i-1"))  # another object, same uuid
    assert client is oldest
    settle()
    assert [c.node.uuid for c in api.cloud_manager.socketline_pool] == ["u-i-2", "u-i-1", "u-i-1"]
    api.kill_process(node, pid, kill_async=False)


def test_full_worker_refuses_and_the_refill_logs(peer, node, core_logs):
    peer.max_processes = 0
    client, pid, result = api.create_process(node)
    assert (client, pid, result.error, result.msg) == (None, None, True, CAPACITY_TEXT)
    settle()
    assert core_logs.lines("DEBUG")[-1] == "Client is returning process: None (fresh)"
    assert core_logs.lines("ERROR") == ["Could not create process for process pool. " + CAPACITY_TEXT + "\nNone"]
    assert node.process_id_list == []


@pytest.mark.parametrize("reply", [
    frame(NO_BODY, result_footer()),  # no reply object: no process id
    frame(response("CreateProcess", os_pid=5), result_footer()),
])
def test_unexpected_creation_reply_is_a_system_error(peer, node, reply):
    peer.script(reply)
    with pytest.raises(SystemError, match="^Could not create Node worker$") as info:
        api.create_process(node, pool=False)
    assert info.value.__cause__ is not None


def test_reply_without_os_pid_gives_minus_one(peer, node):
    peer.script(frame(response("CreateProcess", process_id=7), result_footer()))
    process_table(peer)
    client, pid, _ = api.create_process(node, pool=False)
    assert (pid, client.os_pid, node.process_id_list) == (7, -1, [7])
    peer.processes[7] = {"os_pid": -1, "uuid": None}
    api.kill_process(node, 7, kill_async=False)


def test_confirmed_kill_removes_one_id_and_stores_the_node(peer, node):
    table = process_table(peer)
    table[1] = table[3] = {}
    node.process_id_list = [1, 3, 3]
    result = api.kill_process(node, 3, kill_async=False, process_uuid="p-3")
    assert result.success and node.process_id_list == [1, 3]
    assert api.cloud_manager.find_node_by_instance_id("i-1", node.region).process_id_list == [1, 3]
    request = peer.requests("KillProcess")[0]
    assert (request.request["process_id"], request.request["process_uuid"]) == (3, "p-3")
    assert peer.connections[request.connection].path == "/w3/"  # the process's own channel
    api.kill_processes(node, [1], kill_async=False)


def test_refused_or_unreachable_kill_changes_nothing(peer, node):
    node.process_id_list = [4]
    result = api.kill_process(node, 4, kill_async=False)  # the peer has no process 4
    assert result.error and node.process_id_list == [4]
    peer.fault("close")
    assert api.kill_process(node, 4, kill_async=False).error and node.process_id_list == [4]


def test_async_kill_answers_at_once(peer, node):
    client, pid, _ = api.create_process(node, pool=False)
    result = api.kill_process(node, pid)
    assert result.success
    settle()
    assert node.process_id_list == [] and pid not in process_table(peer)


def test_kill_processes_goes_to_process_zero_and_stores_the_node(peer, node):
    made = [api.create_process(node, pool=False)[1] for _ in range(2)]
    node.process_id_list.append(99)
    assert api.kill_processes(node, [], kill_async=False).success
    assert api.kill_processes(node, made, kill_async=False).success
    assert node.process_id_list == [99]
    stored = api.cloud_manager.find_node_by_instance_id("i-1", node.region)
    assert stored.process_id_list == [99]
    assert [peer.connections[m.connection].path for m in peer.requests("KillProcesses")] == ["/w0/", "/w0/"]


def test_confirmed_kill_drops_the_pooled_client(peer, node):
    api._add_to_process_pool_async(node)
    pooled = api.cloud_manager.socketline_pool[0]
    assert api.kill_process(node, pooled.process_id, kill_async=False).success
    assert api.cloud_manager.socketline_pool == []


def test_concurrent_callers_never_share_a_pooled_process(peer, node):
    for _ in range(6):
        api._add_to_process_pool_async(node)
    got, barrier = [], threading.Barrier(8)

    def take():
        barrier.wait()
        got.append(api.create_process(node))

    threads = [threading.Thread(target=take) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    pids = [pid for _, pid, result in got if result.success]
    assert len(pids) == 8 and len(set(pids)) == 8
    settle()
    api.kill_processes(node, pids, kill_async=False)


def test_worker_dying_between_requests(peer, node):
    client, pid, _ = api.create_process(node, pool=False)
    assert api.get_op_result(PingRequest(), socketline=client).success
    peer.fault("close")
    assert api.get_op_result(PingRequest(), socketline=client).error
    peer.route("Ping")(lambda p, request, conn: [None])  # reset without a reply
    secs, result = api.ping(socketline=client)
    assert secs is None and result.error
    api.kill_process(node, pid, kill_async=False)


def test_restart_sends_the_reason_and_ends_its_process(peer, node):
    result = api.restart_node_svc(node, "settings changed")
    assert result.success
    assert peer.requests("RestartNodeSvc")[0].request["restart_reason_to_log"] == "settings changed"
    assert api.restart_node_svc(node).success
    assert peer.requests("RestartNodeSvc")[1].request["restart_reason_to_log"] is None


def test_restart_on_a_full_worker_returns_the_creation_result(peer, node):
    peer.max_processes = 0
    result = api.restart_node_svc(node)
    assert result.error and result.msg == CAPACITY_TEXT and peer.requests("RestartNodeSvc") == []


def test_replicate_without_key_pair_sends_nothing(peer, node):
    result = api.replicate_node(make_node("src"), node)
    assert result.error and result.msg == "Unable to find source Worker pem data. Replication aborted."
    assert peer.requests() == []


def write_key_pair(uuid, text):
    path = InstanceFilesManager()._get_key_pair_pem_instance_full_path(uuid)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def test_replicate_sends_the_source_and_keeps_the_key_out_of_logs(peer, node, capture_logs):
    core, webs = capture_logs("tarvena.core"), capture_logs("tarvena.core.websocket")
    secret = "-----BEGIN RSA PRIVATE KEY-----\nMIIsecretkeymaterial\n-----END RSA PRIVATE KEY-----\n"
    source = make_node("src")
    source.name, source.dns_address = "Worker-src", "src.example"
    write_key_pair(source.uuid, secret)
    assert api.replicate_node(source, node).success
    sent = peer.requests("ReplicateNode")[0]
    assert (sent.request["source_node_name"], sent.request["source_node_dns"],
            sent.request["source_node_pem_data"]) == ("Worker-src", "src.example", secret)
    assert peer.connections[sent.connection].path != "/w0/"
    settle()
    assert "Client is returning process" in core.text and webs.text  # debug lines are seen here
    assert "MIIsecretkeymaterial" not in core.text + webs.text


def test_replicate_falls_back_to_process_zero(peer, node):
    write_key_pair("u-src", "KEY")
    peer.max_processes = 0
    peer.route("ReplicateNode")(lambda p, request, conn: [frame(NO_BODY, result_footer("error", "refused"))])
    result = api.replicate_node(make_node("src"), node)
    assert result.msg == "refused"
    assert peer.connections[peer.requests("ReplicateNode")[0].connection].path == "/w0/"
