"""Frames read and written on the connection's socket: whole messages whatever
way the worker frames them, a stream that stays in step after a time-out, and
downloads equal to their source."""
import os
import random
import socket
import struct
import threading
import time

import pytest
import websocket

from peers.worker import NO_BODY, frame, result_footer
from tarvenacore.api_def import GetSystemStatRequest, PingRequest
from tarvenacore.socketline import WebSocketClient


def _raw(payload: bytes, opcode: int = 2) -> bytes:
    """A server frame (unmasked) as it goes over the wire."""
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


def _split(message, *cuts):
    """The message as the fragments of one websocket message."""
    edges = [0, *cuts, len(message)]
    return [message[a:b] for a, b in zip(edges, edges[1:])]


BIG = random.Random(7).randbytes(200_000)  # the same in every test process


@pytest.mark.parametrize("reply, body", [
    (frame("text reply", result_footer()), "text reply"),
    (_split(frame("fragmented text", result_footer()), 3, 9), "fragmented text"),
    (_split(frame(b"fragmented bytes", result_footer()), 5), b"fragmented bytes"),
    (frame(BIG, result_footer(), compress=False), BIG),
    (_split(frame(BIG, result_footer(), compress=False), 70_000, 140_000), BIG),
    (frame(BIG * 3, result_footer()), BIG * 3),  # compressed
    (frame("é" * 100_000, result_footer(), compress=False), "é" * 100_000),
], ids=["text", "text-fragments", "bytes-fragments", "large", "large-fragments", "compressed", "large-text"])
def test_replies_arrive_whole(worker, client, reply, body):
    worker.script(reply)
    got, _, result = client._api_primitive(PingRequest(), reconnect=False)
    assert got == body and type(got) is type(body) and result.success


def test_a_ping_before_the_reply_is_answered(worker, client):
    @worker.route("GetSystemStat")
    def _ping_first(peer, request, conn):
        pong = conn.ws.ping(b"are you there")
        yield frame("after the ping", result_footer())
        assert pong.wait(5)  # the client answered it

    got, _, result = client._api_primitive(GetSystemStatRequest(), reconnect=False)
    assert got == "after the ping" and result.success


def test_invalid_utf8_text_fails_as_before(worker, client):
    @worker.route("GetSystemStat")
    def _bad_text(peer, request, conn):
        conn.ws.socket.sendall(_raw(b"\xff\xfe", opcode=1))
        return []

    with pytest.raises(UnicodeDecodeError):
        client._api_primitive(GetSystemStatRequest(), reconnect=False)


def test_many_small_messages_in_one_read(worker, client):
    """Messages that arrive together are read together and come out one by one."""
    bodies = [f"chunk {i}".encode() for i in range(300)]
    worker.script(*[frame(b, {"NODE_PATH": "/x"}) for b in bodies],
                  frame(NO_BODY, result_footer(STOP_MULTI_PART_NODE_TO_APP=True)))
    got = []
    client.multi_part_node_to_app_receive_handler = lambda body, result, footer: got.append(body)
    client._api_primitive(PingRequest(), start_multi_part_node_to_app=True)
    assert got == bodies
    assert client.api_get_op_result(PingRequest(), reconnect=False, auto_shutdown=False).success


def test_time_out_mid_frame_keeps_the_stream_in_step(worker, local_node):
    """The bytes of a frame cut by the time-out are kept: the next read completes it."""
    message = frame(b"x" * 1000, result_footer(), compress=False)
    wire = _raw(message)
    timed_out = threading.Event()

    @worker.route("GetSystemStat")
    def _slow(peer, request, conn):
        conn.ws.socket.sendall(wire[:500])
        timed_out.wait(30)  # the rest only once the client gave up on the first read
        conn.ws.socket.sendall(wire[500:])
        return []

    client = WebSocketClient(local_node(), worker.process_id, 1)
    try:
        body, result = client.api_get_str(GetSystemStatRequest(), auto_shutdown=False)
        assert body is None and "Connection timed out" in result.msg
        assert client.webs.connected
        client.webs.settimeout(30)  # the reads that follow are not what is timed
        timed_out.set()
        # the late rest of the first reply is what the next read finds
        body, _, _ = client._api_primitive(PingRequest(), reconnect=False)
        assert body == b"x" * 1000
        assert client.api_get_op_result(PingRequest(), reconnect=False, auto_shutdown=False).success
    finally:
        timed_out.set()
        client.disconnect()


def test_connection_lost_mid_frame(worker, client):
    """The worker goes away in the middle of a frame: the library's error, the connection marked closed."""
    @worker.route("GetSystemStat")
    def _die(peer, request, conn):
        conn.ws.socket.sendall(_raw(b"y" * 5000)[:100])
        conn.ws.socket.shutdown(socket.SHUT_WR)
        return []

    with pytest.raises(websocket.WebSocketConnectionClosedException, match="Connection to remote host was lost"):
        client._api_primitive(GetSystemStatRequest(), reconnect=False)
    assert not client.webs.connected and client.webs.sock is None
    assert client.api_get_op_result(PingRequest()).success  # a new connection


@pytest.mark.parametrize("kind", ["random", "compressible"])
@pytest.mark.parametrize("own_handler", [True, False])
def test_downloads_equal_their_source(worker, client, tmp_path, kind, own_handler):
    """Large chunks, compressed or not, reach the file unchanged, whichever handler writes them."""
    line = b"2024-01-02,some text value,12345.678,another column of words\n"
    data = os.urandom(3_000_000) if kind == "random" else (line * 50_000)[:3_000_000]
    path = worker.local_path("/d/f.bin")
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(data)
    worker.download_chunk = 1 << 20
    if not own_handler:  # a handler of another kind receives bytes objects
        client._api_download_files_request_handler = (
            lambda body, result, footer: WebSocketClient._api_download_files_request_handler(client, body, result,
                                                                                            footer))
    client.api_download_files(["/d/f.bin"], str(tmp_path / "dl"), "/d", skip_unmodified_files=False)
    assert (tmp_path / "dl/f.bin").read_bytes() == data
    assert sorted(os.listdir(tmp_path / "dl")) == ["f.bin"]


def test_sent_frames_reach_the_worker_unchanged(worker, client):
    """Frames written here (text and binary, short and long) are read by the worker as sent."""
    client.api_get_op_result(PingRequest(), auto_shutdown=False)
    for message in ["short text", "t" * 70_000, b"short bytes", os.urandom(300_000)]:
        client._send_message(message, {"NODE_PATH": "/n"}, compress=False)
    client._send_message("x" * 20_000, None)  # compressed
    assert client.api_get_op_result(PingRequest(), reconnect=False).success
    got = [m.body for m in worker.messages[1:-1]]
    assert got[:4] == ["short text", "t" * 70_000, b"short bytes", got[3]] and len(got[3]) == 300_000
    assert got[4] == "x" * 20_000


def test_methods_patched_on_the_connection_are_used(worker, client):
    """A connection whose receive or send was replaced is read and written through them."""
    client.api_get_op_result(PingRequest(), auto_shutdown=False)
    webs, calls = client.webs, []
    recv_data, send = webs.recv_data, webs.send
    webs.recv_data = lambda *a, **k: (calls.append("recv_data"), recv_data(*a, **k))[1]
    webs.send = lambda *a, **k: (calls.append("send"), send(*a, **k))[1]
    assert client.api_get_op_result(PingRequest(), reconnect=False, auto_shutdown=False).success
    assert calls == ["send", "recv_data"]


def test_a_frame_longer_than_memory_is_read_as_its_bytes_come(worker, client):
    """A frame whose header announces more bytes than the machine has takes memory only as its bytes arrive:
    a worker that sends a few of them in many small pieces and goes away ends in a lost connection, never in
    a MemoryError from memory asked for bytes that never came."""
    pieces = 80

    @worker.route("GetSystemStat")
    def _announce_a_lot(peer, request, conn):
        conn.ws.socket.sendall(struct.pack("!BBQ", 0x82, 127, 1 << 60))
        for _ in range(pieces):  # each piece read by its own receive, as the client waits for the next
            conn.ws.socket.sendall(b"z" * 100)
            time.sleep(0.02)
        conn.ws.socket.shutdown(socket.SHUT_WR)
        return []

    with pytest.raises(websocket.WebSocketConnectionClosedException, match="Connection to remote host was lost"):
        client._api_primitive(GetSystemStatRequest(), reconnect=False)
