"""The request-and-reply exchange and the request calls, against the worker peer."""
import json
import os
import socket
import threading
import time

import lz4.frame
import pytest

from peers.worker import NO_BODY, TAG, WorkerPeer, frame, response, result_footer
from tarvenacore.api_def import GetFileStatusResponse, HeartBeatRequest, PingRequest, RunStepsRequest
from tarvenacore.basekinds import CoreDef
from tarvenacore.socketline import WebSocketClient
from coredef_values import set_constant
from refusedport import hold_refusing_port


@pytest.fixture
def held_port():
    """The highest free port under 60000, refused until the test closes it (the client is given it as a
    port above 50000)."""
    held = hold_refusing_port(60000)
    yield held
    held.close()


@pytest.mark.parametrize("reply, body, status, msg", [
    (frame("plain body"), "plain body", "success", None),
    ("no footer at all", "no footer at all", "success", None),
    (frame("text", result_footer("error", "it broke")), "text", "error", "it broke"),
    (frame(NO_BODY, result_footer("warning", "careful")), "", "warning", "careful"),
    (frame("x" * 20000, result_footer()), "x" * 20000, "success", None),
    (frame(b"raw bytes", result_footer(), compress=True), b"raw bytes", "success", None),
    (frame(b"\x00\x01"), b"\x00\x01", "success", None),
])
def test_reply_bodies_and_results(worker, client, reply, body, status, msg):
    worker.script(reply)
    got, custom, result = client._api_primitive(PingRequest())
    assert got == body and type(got) is type(body) and custom is None
    assert (result.status, result.msg) == (status, msg)


def test_str_and_response_calls_on_the_same_replies(worker, client):
    worker.script(frame(b"bytes body", result_footer("error", "m")))
    body, result = client.api_get_str(PingRequest())
    assert body == b"bytes body" and result.error and result.msg == "m"
    worker.script(frame(b"bytes body", result_footer()))
    reply = client.api_get_response(PingRequest())
    assert type(reply).__name__ == "EmptyResponse"
    assert reply.op_result.msg == ("Could not run Ping API to get response. Error: "
                                   "Expecting none or a string response object")
    worker.script(frame(NO_BODY, result_footer("warning", "w")))
    reply = client.api_get_response(PingRequest())
    assert type(reply).__name__ == "EmptyResponse" and reply.op_result.warning


@pytest.mark.parametrize("reply, ending", [
    (json.dumps({"meta_type": "Request", "meta_name": "Ping"}), "Did not receive an TRV response json"),
    (json.dumps({"meta_type": "Response", "meta_name": ""}), "Could not locate Response name"),
    ("not json", "Expecting value: line 1 column 1 (char 0)"),
    (response("NoSuchThing"), "no response class 'NoSuchThingResponse'"),
    (response("TRV"), "no response class 'TRVResponse'"),
    (response("Connection"), "no response class 'ConnectionResponse'"),
])
def test_bad_reply_objects_become_error_results(worker, client, reply, ending):
    worker.script(frame(reply))
    result = client.api_get_response(PingRequest()).op_result
    assert result.error and result.msg.startswith("Could not run Ping API to get response. Error: ")
    assert result.msg.endswith(ending)
    assert ending in result.details


def test_reply_object_built_by_its_class(worker, client):
    worker.script(frame(response("GetFileStatus", file_status_list=[
        {"file_path": "/a", "file_size": 1, "file_epoch": 2.0}]), result_footer("warning", "w")))
    reply = client.api_get_response(PingRequest())
    assert isinstance(reply, GetFileStatusResponse)
    assert reply.file_status_list[0].file_path == "/a" and reply.op_result.warning


@pytest.mark.parametrize("fault, text", [
    ("no_opening_tag", "Could not get message footer. Found the end tag but not the opening tag"),
    ("unknown_compression", "AssertionError"),
    ("unknown_status", "AssertionError"),
    ("close", "WebSocketConnectionClosedException"),
])
def test_faulty_replies_become_error_results_and_the_client_goes_on(worker, client, fault, text):
    worker.fault(fault)
    result = client.api_get_op_result(PingRequest())
    assert result.error and result.msg.startswith("Could not run Ping API (")
    assert text in result.msg + result.details
    assert client.api_get_op_result(PingRequest()).success


def test_time_out_beyond_the_client_limit(worker, local_node):
    c = WebSocketClient(local_node(), worker.process_id, 1)
    worker.fault("delay", seconds=60)  # held until the worker stops
    body, result = c.api_get_str(PingRequest())
    assert body is None and result.error
    assert "Could not run Ping API to receive string. Error: " in result.msg
    assert "WebSocketTimeoutException" in result.details
    assert c.api_get_op_result(PingRequest()).success


def test_unknown_compression_raises_from_the_exchange(worker, client):
    worker.fault("unknown_compression")
    with pytest.raises(AssertionError):
        client._api_primitive(PingRequest())


def _request_of_length(n: int) -> RunStepsRequest:
    base = len(RunStepsRequest(step_dict_list=[""]).to_json())
    req = RunStepsRequest(step_dict_list=["a" * (n - base)])
    assert len(req.to_json()) == n
    return req


@pytest.mark.parametrize("length, compress, compressed", [
    (10240, None, False), (10241, None, True), (20000, False, False), (100, True, True)])
def test_request_compression(worker, client, length, compress, compressed):
    client._api_primitive(_request_of_length(length), compress=compress)
    msg = worker.requests("RunSteps")[-1]
    assert isinstance(msg.raw, bytes) is compressed
    if compressed:
        assert msg.footer == {"IS_STR_BEFORE_COMPRESSION": True, "COMPRESSION": "lz4"}
    else:
        assert msg.footer is None and msg.raw == _request_of_length(length).to_json()


def test_reconnect_and_auto_shutdown(worker, client):
    client.api_get_op_result(PingRequest(), auto_shutdown=False)
    first = client.webs
    assert first.connected
    client.api_get_op_result(PingRequest(), reconnect=False, auto_shutdown=False)
    assert client.webs is first and len(worker.connections) == 1
    client.api_get_op_result(PingRequest(), reconnect=False)  # reuses, then closes
    assert len(worker.connections) == 1 and not first.connected
    client.api_get_op_result(PingRequest(), reconnect=False)  # closed: exactly one new connection
    assert len(worker.connections) == 2
    client.api_get_op_result(PingRequest())
    assert len(worker.connections) == 3


def record_pauses(monkeypatch, on_pause=None):
    """The pauses (time.sleep) the calling thread takes from now on, each one
    still taken; on_pause(pauses) is called as each begins. Pauses are
    counted, not timed: a busy machine stretches them."""
    client_thread, real_sleep, pauses = threading.current_thread(), time.sleep, []

    def pause(seconds):
        if threading.current_thread() is client_thread:
            pauses.append(seconds)
            if on_pause:
                on_pause(pauses)
        real_sleep(seconds)

    monkeypatch.setattr(time, "sleep", pause)
    return pauses


@pytest.mark.xdist_group("socketline-highest-free-port")  # both take the same port
def test_refused_connection_retries_then_fails(local_node, ws_log, monkeypatch, held_port):
    port = held_port.getsockname()[1]
    c = WebSocketClient(local_node(), port - 50000, 2)
    pauses = record_pauses(monkeypatch)
    result = c.api_get_op_result(PingRequest())
    assert pauses == [CoreDef.RETRY_SEC_AFTER_CONNECTION_REFUSED] * 5  # six attempts, five pauses between them
    assert result.msg == "Could not run Ping API (ConnectionRefusedError)"
    assert "Connection refused" in result.details
    assert [e for e in ws_log.entries if e[1] == "Connection error details:"] == [
        ("DEBUG", "Connection error details:", True)]
    # without retries no pause is taken, however long a pause would be
    set_constant(monkeypatch, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 20.0)
    pauses.clear()
    with pytest.raises(ConnectionRefusedError):
        c._api_primitive(PingRequest(), retry_connecting=False)
    assert pauses == []


@pytest.mark.xdist_group("socketline-highest-free-port")  # both take the same port
def test_refusal_then_success_costs_one_pause(local_node, ws_log, tmp_path, monkeypatch, held_port):
    port = held_port.getsockname()[1]
    c = WebSocketClient(local_node(), port - 50000, 30)
    peer = WorkerPeer(root=str(tmp_path), port=port)

    def first_pause(pauses):  # the pause after the first refusal: the worker comes up as it begins
        if len(pauses) == 1:
            held_port.close()
            peer.start()

    pauses = record_pauses(monkeypatch, first_pause)
    try:
        assert c.api_get_op_result(PingRequest()).success
        assert pauses == [CoreDef.RETRY_SEC_AFTER_CONNECTION_REFUSED]
        assert "Connection error details:" not in ws_log.lines()
    finally:
        c.disconnect()
        peer.stop()


def test_refused_handshake_is_retried(worker, client, fast_retries):
    worker.refuse_handshake = True
    result = client.api_get_op_result(PingRequest())
    assert result.msg == "Could not run Ping API (WebSocketBadStatusException)"
    assert "401" in result.details
    assert len(worker.handshakes) == 6 and worker.connections == []


def test_both_start_flags_fail_before_connecting(worker, client):
    with pytest.raises(AssertionError, match="Cannot start a multi-part send and receive in the same communication"):
        client._api_primitive(PingRequest(), start_multi_part_app_to_node=True, start_multi_part_node_to_app=True)
    assert worker.handshakes == [] and not client.multi_part_app_to_node


def test_node_to_app_stream_calls_the_handler_per_message(worker, client):
    worker.script(frame(b"one", {"NODE_PATH": "/1", "CUSTOM_RESPONSE_DICT": {"k": 1}}),
                  frame("two", result_footer("warning", "w")),
                  "three",
                  frame("last", result_footer(STOP_MULTI_PART_NODE_TO_APP=True)))
    calls = []
    client.multi_part_node_to_app_receive_handler = lambda *a: calls.append(a)
    body, custom, result = client._api_primitive(PingRequest(), start_multi_part_node_to_app=True)
    assert (body, custom, result.success) == ("last", {"k": 1}, True)
    assert [c[0] for c in calls] == [b"one", "two", "three"]
    assert calls[0][1] is None and calls[0][2] == {"NODE_PATH": "/1", "CUSTOM_RESPONSE_DICT": {"k": 1}}
    assert calls[1][1].warning and calls[2][1:] == (None, None)
    assert not client.multi_part_node_to_app and client.multi_part_node_to_app_receive_handler is None
    assert worker.requests("Ping")[-1].footer == {"START_MULTI_PART_NODE_TO_APP": True}


@pytest.mark.parametrize("end", [frame(NO_BODY), frame(b"")])
def test_stream_ended_by_an_empty_body_keeps_the_mode(worker, client, end):
    worker.script(frame(b"one"), end)
    calls = []
    client.multi_part_node_to_app_receive_handler = lambda *a: calls.append(a)
    body, _, result = client._api_primitive(PingRequest(), start_multi_part_node_to_app=True)
    assert len(body) == 0 and result.success and len(calls) == 1
    assert client.multi_part_node_to_app


def test_stream_without_handler(worker, client):
    worker.script(frame(b"one"), frame(NO_BODY, result_footer(STOP_MULTI_PART_NODE_TO_APP=True)))
    with pytest.raises(AssertionError, match="Started multi_part_receive but not provided handler in init()"):
        client._api_primitive(PingRequest(), start_multi_part_node_to_app=True)


def test_custom_response_dict_must_be_a_dict(worker, client):
    worker.script(frame("b", {"CUSTOM_RESPONSE_DICT": [1, 2]}))
    with pytest.raises(TypeError, match="dict"):
        client._api_primitive(PingRequest())


def test_heartbeat_stays_out_of_the_debug_log(worker, client, ws_log):
    worker.script(frame("x" * 20000, result_footer("error", "bad")))
    client.api_get_response(HeartBeatRequest())
    assert ws_log.lines() == []
    worker.script(frame(NO_BODY, result_footer("error", "bad")))
    client.api_get_op_result(HeartBeatRequest())
    assert ws_log.lines() == ["Connection error: bad"]
    client.api_get_op_result(PingRequest())
    size = len(frame(NO_BODY, result_footer()))
    assert ws_log.lines()[1:] == ["Sending request: Ping.", f"Received for Ping, message of {size} bytes."]


def test_debug_lines_of_an_exchange(worker, client, ws_log):
    worker.script(frame("y" * 20000, result_footer("warning", "w", "d", CUSTOM_RESPONSE_DICT={"a": 1})))
    client.api_get_str(_request_of_length(10241))
    lines = ws_log.lines()
    assert lines[0] == "Sending request: RunSteps (will compress)."
    assert lines[1].startswith("Received for RunSteps, message of ")
    assert lines[2:] == ["Decompressed to 20000 bytes.", "Received for RunSteps, message: \n{'a': 1}",
                         "Connection warning: w\nDetails: d"]


@pytest.mark.parametrize("call", ["api_get_response", "api_get_op_result", "api_get_str", "api_get_df"])
def test_interrupts_pass_through_the_request_calls(client, call):
    def interrupted():
        raise KeyboardInterrupt
    client.connect = interrupted
    with pytest.raises(KeyboardInterrupt):
        getattr(client, call)(PingRequest())


@pytest.mark.parametrize("size, store_size, refused", [
    (64 << 20, True, True),    # the frame declares 64 MiB: refused before the memory is taken
    (64 << 20, False, True),   # no declared size: refused once 1 MiB has been produced
    (1 << 20, True, False),    # exactly the bound
    (1 << 20, False, False),
])
def test_decompression_is_bounded(worker, client, monkeypatch, size, store_size, refused):
    import tracemalloc
    from tarvenacore.basesettings import basesettings_glbl
    monkeypatch.setattr(type(basesettings_glbl), "limits__max_decompressed_reply_bytes",
                        property(lambda self: 1 << 20))
    body = lz4.frame.compress(b"\0" * size, store_size=store_size)
    worker.script(body + (TAG + json.dumps({"COMPRESSION": "lz4", "OP_RESULT": "success"}) + TAG).encode())
    tracemalloc.start()
    try:
        data, result = client.api_get_str(PingRequest())
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    if refused:
        assert data is None and result.error
        assert "Decompressed reply is larger than 1048576 bytes" in result.msg
        assert peak < 8 << 20
    else:
        assert result.success and data == b"\0" * size


def test_decompression_bound_is_a_core_setting():
    from tarvenacore.basesettings import basesettings_glbl
    assert basesettings_glbl.limits__max_decompressed_reply_bytes == 4 << 30


def test_a_task_state_reply_carries_the_state_and_the_process_id(worker, client):
    # the reply in the protocol's layout (its state and the id of the process the task runs in) is read whole
    from peers.worker import process_table
    from tarvenacore.api_def import CheckTaskStateRequest, CheckTaskStateResponse, RunTaskRequest, TaskState
    os.makedirs(worker.local_path("/jobs"))
    with open(worker.local_path("/jobs/job.py"), "w") as f:
        f.write("print(1)\n")
    worker.default_task_plan = ("RUNNING", "SUCCESS")
    expected = 41234
    process_table(worker)[worker.process_id] = {"os_pid": expected, "uuid": None}
    assert client.api_get_op_result(RunTaskRequest(task_uuid="t-1", task_file_path="/jobs/job.py")).success
    for state in (TaskState.RUNNING, TaskState.SUCCESS):
        reply = client.api_get_response(CheckTaskStateRequest(task_uuid="t-1"))
        assert isinstance(reply, CheckTaskStateResponse) and reply.op_result.success
        assert (reply.task_state, reply.os_pid) == (state, expected)
    reply = client.api_get_response(CheckTaskStateRequest(task_uuid="nope"))
    assert (reply.task_state, reply.os_pid) == (TaskState.UNKNOWN, -1)
