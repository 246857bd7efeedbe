"""Frames read and written on the connection's socket: whole messages whatever
way the worker frames them, a stream that stays in step after a time-out, and
downloads equal to their source."""
import ctypes
import os
import random
import socket
import struct
import threading
import time

import pytest
import websocket
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from peers.worker import NO_BODY, Wire, endless_fragments, frame, result_footer, streamed_frame, wire_frame
from tarvenacore.api_def import GetSystemStatRequest, PingRequest
from tarvenacore.socketline import WebSocketClient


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
        assert pong.wait(60)  # the client answered it

    got, _, result = client._api_primitive(GetSystemStatRequest(), reconnect=False)
    assert got == "after the ping" and result.success


def test_invalid_utf8_text_fails_as_before(worker, client):
    @worker.route("GetSystemStat")
    def _bad_text(peer, request, conn):
        conn.ws.socket.sendall(wire_frame(b"\xff\xfe", opcode=1))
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
    wire = wire_frame(message)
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
        conn.ws.socket.sendall(wire_frame(b"y" * 5000)[:100])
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


@pytest.mark.parametrize("announced, error, text", [
    (3 << 30, websocket.WebSocketConnectionClosedException, "Connection to remote host was lost"),
    (1 << 60, ValueError, "The worker's reply is larger than 4294967296 bytes"),  # beyond the bound: not read
])
def test_a_frame_longer_than_memory_is_read_as_its_bytes_come(worker, client, announced, error, text):
    """A frame whose header announces more bytes than the machine has takes memory only as its bytes arrive:
    a worker that sends a few of them in many small pieces and goes away ends in a lost connection, never in
    a MemoryError from memory asked for bytes that never came; one announcing more than the reply bound is
    refused before anything of it is read."""
    pieces = 80

    @worker.route("GetSystemStat")
    def _announce_a_lot(peer, request, conn):
        conn.ws.socket.sendall(struct.pack("!BBQ", 0x82, 127, announced))
        for _ in range(pieces):  # each piece read by its own receive, as the client waits for the next
            conn.ws.socket.sendall(b"z" * 100)
            time.sleep(0.02)
        conn.ws.socket.shutdown(socket.SHUT_WR)
        return []

    with pytest.raises(error, match=text):
        client._api_primitive(GetSystemStatRequest(), reconnect=False)
    assert not client.webs.connected


BOUND = 1 << 20  # both reply bounds, for the tests of hostile replies

# a worker's reply that no bound of 1 MiB admits, as the worker peer writes it
HOSTILE = {
    "96 MiB frame": lambda: streamed_frame(96 << 20),
    "2^40 announced, 256 MiB sent": lambda: streamed_frame(1 << 40, 256 << 20),
    "endless fragments": lambda: endless_fragments(32 << 20),  # 32 MiB of fragments, never the last one
}

CHILD_CLIENT = """
from tarvenacore.api_def import GetSystemStatRequest, PingRequest
from tarvenacore.skyatlas import LocalCloudNode
from tarvenacore.socketline import WebSocketClient
client = WebSocketClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"), {process_id}, 10)
assert client.api_get_op_result(PingRequest(), auto_shutdown=False).success
"""


@pytest.fixture
def bounded_child(isolated_env):
    """Both reply bounds at 1 MiB in the settings of a child process's HOME."""
    settings = isolated_env / ".tarvena"
    settings.mkdir(exist_ok=True)
    (settings / "core.conf").write_text(f"[limits]\nmax_reply_bytes = {BOUND}\n"
                                        f"max_decompressed_reply_bytes = {BOUND}\n")


@pytest.mark.parametrize("kind", list(HOSTILE))
def test_a_hostile_reply_takes_no_more_memory_than_the_bound(worker, run_py, bounded_child, kind):
    """A frame beyond the bound is refused by its header, one announcing more than it sends likewise, and a
    message whose fragments never end once they pass the bound: the client's memory grows by the bound at
    most (measured in a child process of its own)."""
    from childmemory import run_measured
    reply = HOSTILE[kind]
    worker.route("GetSystemStat")(lambda peer, request, conn: [reply()])
    outcome, grown = run_measured(run_py, CHILD_CLIENT.format(process_id=worker.process_id),
                                  "client.api_get_str(GetSystemStatRequest(), auto_shutdown=False)[1].msg",
                                  timeout=120)
    assert f"The worker's reply is larger than {BOUND} bytes" in outcome, outcome
    assert grown < 8, f"{grown:.1f} MiB more for a reply bound to 1 MiB"


@pytest.fixture
def bounded(monkeypatch):
    """The bound of a worker's replies at 1 MiB."""
    from tarvenacore.basesettings import basesettings_glbl
    monkeypatch.setattr(type(basesettings_glbl), "limits__max_decompressed_reply_bytes",
                        property(lambda self: BOUND))


@pytest.mark.parametrize("kind", list(HOSTILE))
@pytest.mark.parametrize("road", ["replaced receive", "TLS"])
def test_the_library_reads_within_the_bound_too(request, local_node, bounded, kind, road):
    """A connection whose receive the library makes (over TLS, or its reading replaced on the connection)
    holds the same bound: the library is never asked for more than the message may take."""
    import tracemalloc
    reply = HOSTILE[kind]
    if road == "TLS":
        peer = request.getfixturevalue("tls_worker")
        client = WebSocketClient(request.getfixturevalue("ec2_node")(), 3, 10)
    else:
        peer = request.getfixturevalue("worker")
        client = WebSocketClient(local_node(), peer.process_id, 10)
    peer.route("GetSystemStat")(lambda peer, request, conn: [reply()])
    try:
        assert client.api_get_op_result(PingRequest(), auto_shutdown=False).success
        webs = client.webs
        if road != "TLS":
            own = webs.recv_data
            webs.recv_data = lambda *a, **k: own(*a, **k)
        tracemalloc.start()
        try:
            with pytest.raises(ValueError, match=f"The worker's reply is larger than {BOUND} bytes"):
                client._api_primitive(GetSystemStatRequest(), reconnect=False)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert not webs.connected
        assert peak < 4 * BOUND  # the library joins what it reads: a few times the bound
    finally:
        client.disconnect()


def _at_the_bound() -> tuple[bytes, bytes]:
    """(a message of exactly the bound in two fragments, a ping before its empty last one; its body)."""
    body = b"b" * (BOUND - len(frame(b"", result_footer(), compress=False)))
    message = frame(body, result_footer(), compress=False)
    assert len(message) == BOUND
    half = BOUND // 2
    return (wire_frame(message[:half], fin=False) + wire_frame(message[half:], 0, fin=False) +
            wire_frame(b"are you there", 9) + wire_frame(b"", 0)), body


@pytest.mark.parametrize("library", [False, True], ids=["read here", "library"])
def test_a_message_of_exactly_the_bound_arrives_whole(worker, client, bounded, library):
    """The bound is the message's payload: fragments that fill it exactly, a control frame and an empty last
    fragment after them arrive as the message."""
    wire, body = _at_the_bound()
    assert client.api_get_op_result(PingRequest(), auto_shutdown=False).success
    if library:
        own = client.webs.recv_data
        client.webs.recv_data = lambda *a, **k: own(*a, **k)
    worker.script(Wire([wire]))
    got, _, result = client._api_primitive(PingRequest(), reconnect=False)
    assert result.success and got == body


LOW_MEMORY = CHILD_CLIENT + """
import resource
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (384 << 20), resource.RLIM_INFINITY))
try:
    client._api_primitive(GetSystemStatRequest(), reconnect=False)
except Exception as exc:
    print(type(exc).__name__)
client.disconnect()
print("closed")
"""


def test_a_frame_too_large_for_memory_leaves_the_connection_free_to_close(worker, run_py):
    """A frame within the bound that memory cannot hold: MemoryError, and the connection closes at once (the
    frame lock is given back whatever ends the read)."""
    worker.route("GetSystemStat")(lambda peer, request, conn: [streamed_frame(3 << 30)])
    out = run_py(LOW_MEMORY.format(process_id=worker.process_id), timeout=60).check()
    assert out.stdout.split() == ["MemoryError", "closed"]


LIBC = ctypes.CDLL(None)


@st.composite
def framed_messages(draw):
    """A reply as a worker may frame it: its body (text or bytes, random or repetitive, compressed or not) cut into
    fragments, pings and pongs between them. (the frames on the wire, the body, the message's length as sent)"""
    text, compress, noise = draw(st.booleans()), draw(st.booleans()), draw(st.booleans())
    size = draw(st.one_of(st.integers(0, 2000), st.integers(BOUND - 300, BOUND + 300), st.integers(0, 12 * BOUND)))
    data = random.Random(size).randbytes(size) if noise else b"0123456789abcdef" * (size // 16 + 1)
    body = data[:size].hex()[:size] if text else data[:size]
    message = frame(body, result_footer(), compress=compress)
    raw = message.encode() if isinstance(message, str) else message
    cuts = sorted(draw(st.lists(st.integers(0, len(raw)), max_size=5)))
    pieces = _split(raw, *cuts)
    controls = draw(st.lists(st.tuples(st.integers(0, len(pieces) - 1), st.sampled_from([9, 10]),
                                       st.binary(max_size=125)), max_size=3))
    wire = []
    for i, piece in enumerate(pieces):
        wire += [wire_frame(payload, opcode) for at, opcode, payload in controls if at == i]
        wire.append(wire_frame(piece, (1 if isinstance(message, str) else 2) if i == 0 else 0, fin=i == len(pieces) - 1))
    return b"".join(wire), body, len(raw)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                 HealthCheck.too_slow, HealthCheck.data_too_large])
@given(reply=framed_messages())
def test_a_message_is_read_whole_within_the_bound_and_refused_beyond_it(worker, client, bounded, reply):
    """Whatever way a reply is framed, a message within the bound arrives whole and unchanged, and one beyond
    it (as sent, or once decompressed) is refused; the memory taken never passes the bound by more than a
    constant, besides the reply handed back."""
    from childmemory import clear_peak, peak_mb
    wire, body, sent = reply
    worker.script(Wire([wire]))
    LIBC.malloc_trim(0)  # memory freed before goes back to the system: what the call takes shows as new pages
    base = clear_peak()
    try:
        got, _, result = client._api_primitive(PingRequest(), reconnect=False)
    except ValueError as exc:
        got, result = exc, None
    grown = peak_mb() - base
    if sent > BOUND:
        assert str(got) == f"The worker's reply is larger than {BOUND} bytes"
    elif len(body) > BOUND:
        assert str(got) == f"Decompressed reply is larger than {BOUND} bytes"
    else:
        assert result.success and got == body and type(got) is type(body)
    # the message as received (at most the bound) and, when it was within it, its body handed back (under the
    # sanitizers memory is theirs: the plain run judges it)
    kept = min(sent, BOUND) + (min(len(body), BOUND) if sent <= BOUND else 0)
    assert grown < kept / 2**20 + 4 or os.environ.get("TC_SANITIZED"), f"{grown:.1f} MiB"
