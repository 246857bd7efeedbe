"""Loopback stand-in for a worker process's websocket server.

A `WorkerPeer` is a websocket server (the `websockets` package, threaded) on
127.0.0.1 that speaks the worker protocol:

- a message is a body (text or bytes), optionally followed by a footer: the
  tag "<)(>", a JSON object, the tag again; a body of ")NO_BODY(" stands for
  none; a footer with "COMPRESSION": "lz4" means the body is one LZ4 frame
  ("IS_STR_BEFORE_COMPRESSION": the body was UTF-8 text);
- a request is the JSON of a message with "meta_type" "Request" and its
  "meta_name"; the reply carries "OP_RESULT" (and "OP_RESULT_MSG",
  "OP_RESULT_DETAILS") in its footer, and a reply object (when there is one)
  as JSON with "meta_type" "Response"; replies longer than 10240 characters
  are compressed;
- "UploadFiles" opens an application-to-worker multi-part send: chunk messages
  (NODE_PATH, FILE_CHUNK, FILE_MODIFIED_EPOCH) follow without replies and are
  stored under the peer's root folder (the worker path joined under the root,
  times set), until a message with STOP_MULTI_PART_APP_TO_NODE;
- "UploadFilesToCloud" opens the same send for chunks that name their object
  key under CLOUD_PATH; each file is stored in the request's bucket when the
  send ends (object storage: boto3 against `s3_endpoint`);
- "GetObjectStorageMeta" lists the objects under a prefix as a folder tree,
  "CopyFiles" copies stored files within the root, "UploadWorkerFiles" puts
  stored files into a bucket (keys: the cut removed once, one leading "/"
  dropped, one "/" after a non-empty prefix);
- "DownloadFiles" (sent with START_MULTI_PART_NODE_TO_APP) is answered with the
  asked files in chunks of `download_chunk` bytes, then a final message with
  STOP_MULTI_PART_NODE_TO_APP and the result (with `download_frames_cache` set
  to a dict, the framed chunks of an unchanged file are kept in it and sent
  again as they are: a fast sender for benchmarks);
- "GetFileStatus" lists the stored files, "GetSystemStat" answers `system_stat`
  and `node_version`, "GetDF" and "Load" answer `frame` as CSV with its dtype
  map in CUSTOM_RESPONSE_DICT["DF_META"]["DF_DTYPE"], "Ping" answers a result.

Routes live in one table (`WorkerPeer.ROUTES`, name -> handler); `route(name)`
adds one to an instance. A handler gets the peer, the request (its decoded
JSON) and the open `Connection`, and returns (or yields) the messages to send
(see `frame`); a None among them resets the connection there.

Everything is recorded: `handshakes` (path and headers of every opening
handshake, refused ones included), `connections` (path, headers, TLS version, client
certificate) and `messages` (each received message with its decoded body,
footer and request). Canned replies: `script(*messages)` sends the given
framed messages as the reply to the next request. Fault switches, each taken
by the next request (`fault(name, **params)`):

    "delay"               hold the reply back `seconds` (beyond a client time-out)
    "close"               close the connection without a reply
    "no_opening_tag"      reply ending with the footer tag but without its opening tag
    "unknown_compression" reply whose footer names the compression "zip"
    "unknown_status"      reply whose OP_RESULT is "weird"
    "empty_end"           a download stream ended by an empty body (no stop footer)
    "escape_path"         a download chunk whose NODE_PATH is `path` (leaving the target)
    "die_mid_download"    reset the connection after the first download chunk
    "die_mid_upload"      reset the connection after the first upload chunk

A reply may also be a `Wire`: bytes written on the raw socket as they are, piece
by piece, until they run out or the client goes away (frames of a worker's own
making: `wire_frame` for one, `streamed_frame` for a frame announcing any
length, `endless_fragments` for a message that never ends).

`trickle_replies` (persistent, seconds) sends every reply on the raw socket one
byte every that many seconds, until it is out or the peer stops: a worker that
answers slowly, keeping a client inside its read for as long as it likes.

`store_limit` (persistent, bytes) resets the connection once an uploaded file
grows beyond it: a client that streams without end is cut off there instead of
filling the disk.

`redirect_handshake` (persistent, an address) answers every handshake with a 302
to that address (a hostile worker sending the client elsewhere), and
`refuse_handshake` (persistent) answers every handshake with 401, and
`require_token` refuses (401) a handshake without "Authorization: Bearer <token>".
With `echo_refused_request` a refusal's body echoes the refused request (its
path and every header), as some gateways' error pages do; `refusal_padding`
(a number of bytes) makes its body that much longer.

TLS mode (`tls=True`): the server presents a host certificate of a fresh
session chain (certsmith) and asks for a client certificate issued by the
chain's app CA (`mutual=True` requires one). `client_files` holds the PEM texts
a client needs: the server root CA and the app user certificate.

Ports: `port=None` listens on 50000 + k for a free k (the local container rule:
the client of process k reaches port 50000 + k), `port=0` on any free port.
"""
from __future__ import annotations

import json
import os
import random
import select
import selectors
import socket
import ssl
import struct
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Iterable, Iterator

import lz4.frame
import pytest
from websockets.frames import DATA_OPCODES, Frame
from websockets.protocol import State
from websockets.sync.server import ServerConnection, serve

from peers.messages import check_reply
from threadrun import thread_frame

TAG = "<)(>"
NO_BODY = ")NO_BODY("
AUTO_COMPRESS = 10240


def frame(body: str | bytes = NO_BODY, footer: dict | None = None, compress: bool | None = None) -> str | bytes:
    """One message as the worker frames it (compressing when asked, or when
    `compress` is None and the body is longer than 10240)."""
    footer = dict(footer or {})
    if compress is None:
        compress = len(body) > AUTO_COMPRESS
    if compress:
        if isinstance(body, str):
            footer["IS_STR_BEFORE_COMPRESSION"] = True
            body = body.encode("utf-8")
        body = lz4.frame.compress(body)
        footer["COMPRESSION"] = "lz4"
    if not footer:
        return body
    text = TAG + json.dumps(footer) + TAG
    return body + text if isinstance(body, str) else body + text.encode("utf-8")


def wire_frame(payload: bytes = b"", opcode: int = 2, fin: bool = True, length: int | None = None) -> bytes:
    """One server frame (unmasked) as it goes over the wire; its header announces `length` (default: the
    payload's)."""
    n = len(payload) if length is None else length
    first = (0x80 if fin else 0) | opcode
    if n < 126:
        head = struct.pack("!BB", first, n)
    elif n < 65536:
        head = struct.pack("!BBH", first, 126, n)
    else:
        head = struct.pack("!BBQ", first, 127, n)
    return head + payload


@dataclass
class Wire:
    """A reply written on the raw socket as it is: `pieces` one after the other."""
    pieces: Iterable[bytes]


_ZEROS = bytes(64 * 1024)


def streamed_frame(announced: int, sent: int | None = None, opcode: int = 2) -> Wire:
    """A frame whose header announces `announced` bytes, followed by `sent` of them (default: all) as fast as the
    client reads, in 64 KiB pieces."""
    def pieces() -> Iterator[bytes]:
        yield wire_frame(opcode=opcode, length=announced)
        left = announced if sent is None else sent
        while left > 0:
            piece = _ZEROS[:min(left, len(_ZEROS))]
            left -= len(piece)
            yield piece
    return Wire(pieces())


def endless_fragments(total: int | None = None) -> Wire:
    """A text frame without FIN, then continuation frames of 64 KiB, none of them the last: `total` payload bytes
    in all, or without end."""
    def pieces() -> Iterator[bytes]:
        yield wire_frame(b" " * len(_ZEROS), opcode=1, fin=False)
        sent = len(_ZEROS)
        while total is None or sent < total:
            yield wire_frame(_ZEROS, opcode=0, fin=False)
            sent += len(_ZEROS)
    return Wire(pieces())


def unframe(message: str | bytes) -> tuple[str | bytes, dict | None]:
    """The body and footer of a received message."""
    tag = TAG if isinstance(message, str) else TAG.encode()
    if not message.endswith(tag):
        return message, None
    start = message.rfind(tag, 0, len(message) - len(tag))
    if start < 0:
        raise ValueError("footer without opening tag")
    footer = json.loads(message[start + len(tag):-len(tag)])
    body = message[:start]
    if footer.get("COMPRESSION") == "lz4":
        body = lz4.frame.decompress(body)
        if footer.get("IS_STR_BEFORE_COMPRESSION"):
            body = body.decode("utf-8")
    return body, footer


def result_footer(status: str = "success", msg: str | None = None, details: str | None = None, **extra) -> dict:
    footer = {"OP_RESULT": status}
    if msg is not None:
        footer["OP_RESULT_MSG"] = msg
    if details is not None:
        footer["OP_RESULT_DETAILS"] = details
    footer.update(extra)
    return footer


def response(meta_name: str, **fields) -> str:
    """A reply object in the protocol's layout: its fields are those the
    message table gives for its kind (`peers.messages`)."""
    check_reply(meta_name, fields)
    return json.dumps({"meta_type": "Response", "meta_name": meta_name, **fields})


@dataclass
class ConnectionRecord:
    path: str
    headers: dict
    tls_version: str | None
    client_cert: dict | None


@dataclass
class Message:
    connection: int
    raw: str | bytes
    body: str | bytes
    footer: dict | None
    request: dict | None = None
    at: float = field(default_factory=time.monotonic)  # when the peer received it

    @property
    def name(self) -> str | None:
        return (self.request or {}).get("meta_name")


class CountingConnection(ServerConnection):
    """A served connection that counts the whole messages its receiving
    thread has read (before it hands them on to the handler)."""

    def __init__(self, *args, **kwargs):
        self.messages_read = 0  # set before the receiving thread starts
        super().__init__(*args, **kwargs)

    def process_event(self, event):
        if isinstance(event, Frame) and event.opcode in DATA_OPCODES and event.fin:
            self.messages_read += 1
        super().process_event(event)

    def reading(self) -> bool:
        """Whether the receiving thread is anywhere but waiting for the
        socket: it may hold bytes it took from the socket and has not yet
        counted as messages."""
        thread = self.recv_events_thread
        if not thread.is_alive():
            return False
        frame = thread_frame(thread.ident)
        while frame is not None:
            if frame.f_code.co_name == "select" and frame.f_code.co_filename == selectors.__file__:
                return False
            frame = frame.f_back
        return True


@dataclass
class Connection:
    """State of one open connection as a handler sees it."""
    index: int
    ws: object
    uploading: bool = False
    handling: bool = False  # a received message is in hand
    taken: int = 0  # messages the handler's loop has taken
    chunks_seen: int = 0
    cloud_conf: dict | None = None  # the bucket of an UploadFilesToCloud send
    cloud_files: dict = field(default_factory=dict)  # object key -> bytes received

    def has_unhandled_input(self) -> bool:
        """Whether input has arrived that is not handled yet: a message in
        hand, frames received and queued, or bytes waiting on the socket."""
        return self.handling or self.has_input_arriving()

    def has_input_arriving(self) -> bool:
        """Whether input has arrived that no handler has taken yet: bytes on
        the socket, bytes the receiving thread holds, messages it has read
        that the handler's loop has not taken (queued, or being put together
        on their way to it). In this order: input the socket no longer holds
        is then either counted or still with the receiving thread."""
        if self.has_input_waiting():
            return True
        ws = self.ws
        if isinstance(ws, CountingConnection):
            return ws.reading() or ws.messages_read > self.taken
        return False

    def has_input_waiting(self) -> bool:
        """Whether frames are queued, or bytes wait on the socket, that no
        handler has taken yet."""
        frames = getattr(getattr(self.ws, "recv_messages", None), "frames", None)
        if frames is not None and frames.qsize():
            return True
        sock = self.ws.socket
        try:
            if isinstance(sock, ssl.SSLSocket) and sock.pending():
                return True
            return bool(select.select([sock], [], [], 0)[0])
        except (OSError, ValueError):  # closed meanwhile
            return False

    def die(self):
        """Ends the connection as a crashed process would: a reset, no closing handshake."""
        sock = self.ws.socket
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.ws.close_socket()


Handler = Callable[["WorkerPeer", dict, Connection], list]


class WorkerPeer:
    """A worker process's websocket endpoint on loopback, with a route table,
    fault switches and a record of everything received."""

    ROUTES: dict[str, Handler] = {}
    # requests that read stored files: answered once the sends that came
    # before them on other connections are stored
    READS_STORED_FILES = {"GetFileStatus", "DownloadFiles", "CopyFiles", "UploadWorkerFiles", "GetObjectStorageMeta",
                          "XLImport", "RunTask", "Load", "RunSteps"}

    def __init__(self, root: str | None = None, port: int | None = None, tls: bool = False,
                 mutual: bool = False, host: str = "127.0.0.1"):
        self.root = root or tempfile.mkdtemp(prefix="worker-peer-")
        self.host = host
        self.requested_port = port
        self.tls = tls
        self.mutual = mutual
        self.routes: dict[str, Handler] = dict(self.ROUTES)
        self.handshakes: list[tuple[str, dict]] = []  # every opening handshake, refused ones included
        self.connections: list[ConnectionRecord] = []
        self.messages: list[Message] = []
        self.scripted: list[list] = []
        self.faults: dict[str, dict] = {}
        self.refuse_handshake = False
        self.redirect_handshake: str | None = None
        self.require_token: str | None = None
        self.download_chunk = 64 * 1024
        self.record_bodies = True  # False: upload chunks are recorded without their bodies (large runs)
        self.store_limit: int | None = None  # bytes of one uploaded file beyond which the connection is reset
        self.trickle_replies: float | None = None  # seconds between the bytes of every reply
        self.system_stat = {"TOTAL_MEMORY": 16, "FREE_MEMORY": 8, "PROCESS_MEMORY_LIST": [1, 2],
                            "MAX_PROCESS_COUNT": 4, "DISK_TOTAL": 100, "DISK_FREE": 50, "CPU_CORES": 2}
        self.node_version = "24.3.0"
        self.frame = None  # pandas DataFrame answered by GetDF / Load
        self.s3_endpoint: str | None = None  # object storage reached by the object-storage requests
        self.client_files: dict[str, str] = {}
        self._lock = threading.Lock()
        self._open_sends: dict[int, Connection] = {}  # connections inside a multi-part send
        self._live: dict[int, Connection] = {}  # connections being served
        self._sends_changed = threading.Condition()
        self._server = None
        self._thread = None
        self._release = threading.Event()
        self.port = None

    # --- life cycle -------------------------------------------------------------

    def _ssl_context(self):
        from tarvenacore.certsmith import SSLSessionManager
        srv_crt, srv_key, app_ca_crt, srv_root_pem, app_user_pem = SSLSessionManager().get_final_package("localhost")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        with tempfile.TemporaryDirectory(prefix="worker-peer-tls-") as folder:
            cert = os.path.join(folder, "srv.pem")
            with open(cert, "w") as f:
                f.write(srv_key + srv_crt)
            ctx.load_cert_chain(cert)  # read now; the file goes with the folder
        ctx.load_verify_locations(cadata=app_ca_crt)
        ctx.verify_mode = ssl.CERT_REQUIRED if self.mutual else ssl.CERT_OPTIONAL
        self.client_files = {"srv_rootCA_pem": srv_root_pem, "app_user_pem": app_user_pem}
        return ctx

    def start(self) -> "WorkerPeer":
        ctx = self._ssl_context() if self.tls else None
        kwargs = dict(ssl=ctx, process_request=self._process_request, max_size=None, compression=None,
                      ping_interval=None, max_queue=None, close_timeout=1, create_connection=CountingConnection)
        if self.requested_port is None:
            for _ in range(200):
                port = 50000 + random.randint(1, 9999)
                try:
                    self._server = serve(self._serve, self.host, port, **kwargs)
                except OSError:
                    continue
                break
            else:
                raise RuntimeError("no free port above 50000")
        else:
            self._server = serve(self._serve, self.host, self.requested_port, **kwargs)
        self.port = self._server.socket.getsockname()[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._release.set()
        if self._server is not None:
            self._server.shutdown()
            self._thread.join(5)

    @property
    def process_id(self) -> int:
        """The process id whose local-container port (50000 + id) this peer listens on."""
        return self.port - 50000

    # --- steering -----------------------------------------------------------------

    @classmethod
    def builtin(cls, name: str):
        def deco(fn):
            cls.ROUTES[name] = fn
            return fn
        return deco

    def route(self, name: str):
        def deco(fn):
            self.routes[name] = fn
            return fn
        return deco

    def script(self, *messages):
        """The next request is answered with these framed messages."""
        self.scripted.append(list(messages))

    def fault(self, name: str, **params):
        self.faults[name] = params

    def _take_fault(self, name: str):
        with self._lock:
            return self.faults.pop(name, None)

    def requests(self, name: str | None = None) -> list[Message]:
        return [m for m in self.messages if m.request is not None and (name is None or m.name == name)]

    def wait_messages(self, count: int, timeout: float = 30.0) -> list[Message]:
        """The received messages, once there are at least `count` (messages
        without a reply are recorded on the connection's own thread)."""
        end = time.monotonic() + timeout
        while len(self.messages) < count:
            assert time.monotonic() < end, f"{len(self.messages)} messages received, {count} awaited"
            time.sleep(0.01)
        return self.messages

    def local_path(self, worker_path: str) -> str:
        """Where the peer keeps a worker path."""
        return os.path.join(self.root, worker_path.lstrip("/"))

    # --- serving ------------------------------------------------------------------

    def _refusal(self, connection, request):
        text = "Unauthorized\n"
        if getattr(self, "echo_refused_request", False):
            text += f"GET {request.path}\n" + "".join(f"{k}: {v}\n" for k, v in request.headers.raw_items())
        text += "x" * getattr(self, "refusal_padding", 0)
        return connection.respond(401, text)

    def _process_request(self, connection, request):
        self.handshakes.append((request.path, dict(request.headers)))
        if self.redirect_handshake is not None:
            reply = connection.respond(302, "Moved\n")
            reply.headers["Location"] = self.redirect_handshake
            return reply
        if self.refuse_handshake:
            return self._refusal(connection, request)
        if self.require_token is not None:
            if request.headers.get("Authorization") != f"Bearer {self.require_token}":
                return self._refusal(connection, request)
        return None

    def _serve(self, ws):
        sock = ws.socket
        tls_version = sock.version() if isinstance(sock, ssl.SSLSocket) else None
        cert = sock.getpeercert() if isinstance(sock, ssl.SSLSocket) else None
        with self._lock:
            self.connections.append(ConnectionRecord(ws.request.path, dict(ws.request.headers), tls_version,
                                                     cert or None))
            conn = Connection(len(self.connections) - 1, ws)
        with self._sends_changed:
            self._live[conn.index] = conn
        try:
            for raw in ws:
                conn.taken += 1
                conn.handling = True
                if not self._on_message(conn, raw):
                    break
                conn.handling = False
        except Exception:  # a client that goes away mid-message
            pass
        finally:
            conn.handling = False
            self.set_sending(conn, False)
            with self._sends_changed:
                self._live.pop(conn.index, None)
                self._sends_changed.notify_all()

    def set_sending(self, conn: Connection, sending: bool):
        """Marks a connection as inside (or out of) a multi-part send."""
        with self._sends_changed:
            conn.uploading = sending
            if sending:
                self._open_sends[conn.index] = conn
            else:
                self._open_sends.pop(conn.index, None)
            self._sends_changed.notify_all()

    def sends_settled(self, conn: Connection | None = None, timeout: float = 30.0) -> bool:
        """Waits until the sends that a client has ended are stored.

        A client sends files on a process of its own, ends the send (the stop
        message, then the closing handshake) and then asks about the files on
        another connection. Each connection is served on a thread of its own,
        so a question may be read before the ended send's last messages are
        handled: it is answered (or a test reads the stored files) only once
        every other send is either handled to its end (its connection is
        closing) or idle with nothing unhandled. A client gives up waiting for
        the closing handshake after a while, so a send whose connection still
        counts as open is waited for as long as it has input in hand, queued
        or on its socket; an idle one (a send left open, never ended) is not.
        Every other connection is waited for while it has input that its
        handler has not taken: a whole send may be in it, unread."""
        def unsettled():
            sending = [c for c in self._open_sends.values()
                       if c is not conn and (c.ws.protocol.state is not State.OPEN or c.has_unhandled_input())]
            # a client reads no reply between the chunks of a send (nor after
            # the last one): all of them may still be on their way to the
            # handler, the send's start among them, when the question comes
            arriving = [c for c in self._live.values()
                        if c is not conn and c.index not in self._open_sends and c.has_input_arriving()]
            return sending + arriving

        end = time.monotonic() + timeout
        with self._sends_changed:
            while unsettled():
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._sends_changed.wait(min(left, 0.01))  # input and closing do not notify
            return True

    def sends_ended(self, timeout: float = 30.0) -> bool:
        """Waits until no connection is inside a multi-part send (each has been
        stopped or has ended)."""
        with self._sends_changed:
            return self._sends_changed.wait_for(lambda: not self._open_sends, timeout)

    def _on_message(self, conn: Connection, raw) -> bool:
        body, footer = unframe(raw)
        msg = Message(conn.index, raw, body, footer)
        footer = footer or {}
        if conn.uploading and "CLOUD_PATH" in footer:
            self.messages.append(msg)
            data = body.encode("utf-8") if isinstance(body, str) else body
            key = footer["CLOUD_PATH"]
            conn.cloud_files[key] = (conn.cloud_files.get(key, b"") if footer.get("FILE_CHUNK") is True else b"") + data
            return True
        if conn.uploading and "NODE_PATH" in footer:
            if not self.record_bodies:
                msg.raw = msg.body = None
            self.messages.append(msg)
            stored = self._store_chunk(body, footer)
            if self.store_limit is not None and stored > self.store_limit:
                conn.die()
                return False
            conn.chunks_seen += 1
            if conn.chunks_seen == 1 and self._take_fault("die_mid_upload") is not None:
                conn.die()
                return False
            return True
        if footer.get("STOP_MULTI_PART_APP_TO_NODE"):
            if conn.cloud_conf is not None:  # stored before the stop message is recorded
                client = self.s3(conn.cloud_conf)
                for key, data in conn.cloud_files.items():
                    client.put_object(Bucket=conn.cloud_conf["s3_bucket"], Key=key, Body=data)
                conn.cloud_conf, conn.cloud_files = None, {}
            self.messages.append(msg)
            self.set_sending(conn, False)
            return True
        try:
            msg.request = json.loads(body)
        except (TypeError, ValueError):
            msg.request = None
        self.messages.append(msg)
        if not isinstance(msg.request, dict) or msg.request.get("meta_type") != "Request":
            msg.request = None
            return True  # not a request: recorded, not answered
        return self._answer(conn, msg)

    def _answer(self, conn: Connection, msg: Message) -> bool:
        if msg.name in self.READS_STORED_FILES:
            self.sends_settled(conn)
        delay = self._take_fault("delay")
        if delay is not None:
            self._release.wait(delay.get("seconds", 5))
        if self._take_fault("close") is not None:
            conn.ws.close()
            return False
        if self.scripted:
            replies = self.scripted.pop(0)
        elif self._take_fault("no_opening_tag") is not None:
            replies = ['{"x": 1}' + TAG]
        elif self._take_fault("unknown_compression") is not None:
            replies = [b"abc" + (TAG + json.dumps({"COMPRESSION": "zip", "OP_RESULT": "success"}) + TAG).encode()]
        elif self._take_fault("unknown_status") is not None:
            replies = [frame(NO_BODY, result_footer("weird"))]
        else:
            handler = self.routes.get(msg.name)
            if handler is None:
                replies = [frame(NO_BODY, result_footer("error", f"Unknown request {msg.name}"))]
            else:
                replies = handler(self, msg.request, conn)
        for reply in replies:
            if reply is None:  # the worker dies here
                conn.die()
                return False
            if isinstance(reply, Wire):
                self._write_wire(conn, reply)
            elif self.trickle_replies:
                self._trickle(conn, reply)
            else:
                conn.ws.send(reply)
        return True

    def _write_wire(self, conn: Connection, reply: Wire):
        for piece in reply.pieces:
            if self._release.is_set():
                return
            try:
                conn.ws.socket.sendall(piece)
            except OSError:  # the client is gone
                return

    def _trickle(self, conn: Connection, reply):
        """One unfragmented frame (a server's frames are not masked), a byte at a time."""
        data = reply.encode("utf-8") if isinstance(reply, str) else reply
        raw = wire_frame(data, 1 if isinstance(reply, str) else 2)
        for i in range(len(raw)):
            if self._release.wait(self.trickle_replies):
                return
            try:
                conn.ws.socket.sendall(raw[i:i + 1])
            except OSError:  # the client is gone
                return

    def _store_chunk(self, body, footer) -> int:
        """Stores one chunk; the size of the stored file so far."""
        path = self.local_path(footer["NODE_PATH"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = body.encode("utf-8") if isinstance(body, str) else body
        if footer.get("FILE_CHUNK") is True:
            with open(path, "ab") as f:
                f.write(data)
        else:  # a new file appears whole: tests wait for it to exist, then read it
            with open(path + ".part", "wb") as f:
                f.write(data)
            os.replace(path + ".part", path)
        epoch = footer.get("FILE_MODIFIED_EPOCH")
        if epoch and epoch > 0:
            os.utime(path, (epoch, epoch))
        return os.path.getsize(path)

    def s3(self, conn_conf: dict):
        """A boto3 S3 client for the account of a request's connection configuration."""
        import boto3
        return boto3.session.Session().client(
            "s3", region_name=conn_conf.get("aws_region") or "us-east-1", endpoint_url=self.s3_endpoint,
            aws_access_key_id=conn_conf.get("aws_access_key_id"),
            aws_secret_access_key=conn_conf.get("aws_secret_access_key"))

    def file_statuses(self, worker_paths: list[str], recursive: bool) -> list[dict]:
        """Status entries of the stored files under the worker paths (missing paths are left out)."""
        out = []

        def walk(worker_path: str, top: bool):
            local = self.local_path(worker_path)
            if os.path.isdir(local):
                if not (top or recursive):
                    return
                for name in sorted(os.listdir(local)):
                    walk(worker_path.rstrip("/") + "/" + name, False)
            elif os.path.isfile(local):
                st = os.stat(local)
                out.append({"file_path": worker_path, "file_size": st.st_size, "file_epoch": st.st_mtime})

        for p in worker_paths:
            walk(p, True)
        return out


def _ok(body: str = NO_BODY, **extra) -> list:
    return [frame(body, result_footer(**extra) if extra else result_footer())]


@WorkerPeer.builtin("Ping")
def _ping(peer, request, conn):
    return _ok()


@WorkerPeer.builtin("HeartBeat")
def _heartbeat(peer, request, conn):
    return _ok()


@WorkerPeer.builtin("GetSystemStat")
def _system_stat(peer, request, conn):
    return _ok(response("GetSystemStat", system_stat=peer.system_stat, node_version=peer.node_version))


@WorkerPeer.builtin("GetFileStatus")
def _file_status(peer, request, conn):
    statuses = peer.file_statuses(request.get("node_path_list") or [], bool(request.get("recursive")))
    return _ok(response("GetFileStatus", file_status_list=statuses))


@WorkerPeer.builtin("UploadFiles")
def _upload(peer, request, conn):
    peer.set_sending(conn, True)
    conn.chunks_seen = 0
    return _ok()


def _frame_reply(peer, request, conn):
    if peer.frame is None:
        return _ok()
    dtypes = {str(c): t.name for c, t in peer.frame.dtypes.items()}
    custom = {"DF_META": {"DF_DTYPE": dtypes, "rows": len(peer.frame)}}
    return [frame(peer.frame.to_csv(index=False), result_footer(CUSTOM_RESPONSE_DICT=custom))]


WorkerPeer.builtin("GetDF")(_frame_reply)
WorkerPeer.builtin("Load")(_frame_reply)


@WorkerPeer.builtin("DownloadFiles")
def _download(peer, request, conn):
    """The asked files in chunks, made one at a time as they are sent."""
    escape = peer._take_fault("escape_path")
    die = peer._take_fault("die_mid_download")
    empty_end = peer._take_fault("empty_end")
    if escape is not None:
        yield frame(b"escaped", {"NODE_PATH": escape.get("path", "/../../outside.txt")})
    cache = getattr(peer, "download_frames_cache", None)
    for status in peer.file_statuses(request.get("node_path_list") or [], bool(request.get("recursive"))):
        key = (status["file_path"], status["file_size"], status["file_epoch"], peer.download_chunk)
        if cache is not None and die is None and key in cache:
            yield from cache[key]
            continue
        made = []
        with open(peer.local_path(status["file_path"]), "rb") as f:
            first = True
            while True:
                data = f.read(peer.download_chunk)
                if not data:
                    break  # an empty file is never sent: an empty body ends the stream
                footer = {"NODE_PATH": status["file_path"]}
                if not first:
                    footer["FILE_CHUNK"] = True
                footer["FILE_MODIFIED_EPOCH"] = status["file_epoch"]
                message = frame(data, footer)
                if cache is not None:
                    made.append(message)
                yield message
                first = False
                if die is not None:
                    yield None
                    return
        if cache is not None:
            cache[key] = made
    if empty_end is not None:
        yield frame(b"")
    else:
        yield frame(NO_BODY, result_footer(STOP_MULTI_PART_NODE_TO_APP=True))


def _error(exc: Exception) -> list:
    return [frame(NO_BODY, result_footer("error", f"{type(exc).__name__}: {exc}"))]


def _relative(path: str, cut: str | None) -> str:
    if cut:
        path = path.replace(cut, "", 1)
    return path[1:] if path.startswith("/") else path


@WorkerPeer.builtin("UploadFilesToCloud")
def _upload_to_cloud(peer, request, conn):
    conf = request.get("conn_conf") or {}
    try:
        peer.s3(conf).head_bucket(Bucket=conf.get("s3_bucket"))
    except Exception as exc:  # a missing bucket or refused credentials
        return _error(exc)
    peer.set_sending(conn, True)
    conn.chunks_seen = 0
    conn.cloud_conf, conn.cloud_files = conf, {}
    return _ok()


@WorkerPeer.builtin("GetObjectStorageMeta")
def _object_storage_meta(peer, request, conn):
    """The objects under the prefix as a tree of folders (by "/") below the prefix's folder."""
    conf = request.get("conn_conf") or {}
    prefix = request.get("prefix") or ""
    try:
        pages = peer.s3(conf).get_paginator("list_objects_v2").paginate(Bucket=conf.get("s3_bucket"), Prefix=prefix)
        objects = [o for page in pages for o in page.get("Contents", [])]
    except Exception as exc:
        return _error(exc)
    base = prefix[:prefix.rfind("/") + 1]
    top: list = []
    folders: dict = {}
    for o in objects:
        parts = o["Key"][len(base):].split("/")
        children, path = top, base
        for part in parts[:-1]:
            path += part + "/"
            if path not in folders:
                folders[path] = {"key": path, "name": part, "is_folder": True, "children": []}
                children.append(folders[path])
            children = folders[path]["children"]
        children.append({"key": o["Key"], "name": parts[-1], "is_folder": False, "size": o["Size"],
                         "last_modified": o["LastModified"].isoformat()})
    return _ok(response("GetObjectStorageMeta", meta_list=top))


@WorkerPeer.builtin("CopyFiles")
def _copy_files(peer, request, conn):
    import shutil
    target_dir, cut = request.get("target_dir_path") or "", request.get("source_path_to_cut")
    try:
        for status in peer.file_statuses(request.get("source_path_list") or [], True):
            target = os.path.join(target_dir, _relative(status["file_path"], cut))
            os.makedirs(os.path.dirname(peer.local_path(target)), exist_ok=True)
            shutil.copy2(peer.local_path(status["file_path"]), peer.local_path(target))
    except Exception as exc:
        return _error(exc)
    return _ok()


@WorkerPeer.builtin("UploadWorkerFiles")
def _upload_worker_files(peer, request, conn):
    conf = request.get("conn_conf") or {}
    prefix, cut = request.get("target_dir_path") or "", request.get("source_path_to_cut")
    try:
        client = peer.s3(conf)
        for status in peer.file_statuses(request.get("source_path_list") or [], True):
            rest = _relative(status["file_path"], cut)
            key = prefix + "/" + rest if prefix and not prefix.endswith("/") and rest else prefix + rest
            client.upload_file(peer.local_path(status["file_path"]), conf.get("s3_bucket"), key)
    except Exception as exc:
        return _error(exc)
    return _ok()


# --- worker processes: the process table and the requests that change it ----------
#
# The peer keeps a table of its worker processes (id -> {"os_pid", "uuid"}),
# process 0 (the system process) always in it. A connection belongs to the
# process named by the last "w<id>/" segment of its path. Attributes a test may
# set: `max_processes` (the most processes besides 0; CreateProcess is refused
# beyond it with CAPACITY_TEXT), `log_text` (the text ViewLogs serves).
# Received RestartNodeSvc, ReplicateNode and CloneLogs requests are kept in
# `requests(name)` like every request.

CAPACITY_TEXT = "No free process capacity on this worker"


def process_table(peer: WorkerPeer) -> dict:
    """The peer's process table, made on first use with process 0 in it."""
    with peer._lock:
        if "processes" not in peer.__dict__:
            peer.processes = {0: {"os_pid": os.getpid(), "uuid": "system"}}
            peer.next_process_id = 1
        return peer.processes


def process_of(peer: WorkerPeer, conn: Connection) -> int | None:
    """The process id a connection was opened for (from its path), or None."""
    path = peer.connections[conn.index].path.rstrip("/")
    last = path.rsplit("/", 1)[-1]
    return int(last[1:]) if last.startswith("w") and last[1:].isdigit() else None


@WorkerPeer.builtin("CreateProcess")
def _create_process(peer, request, conn):
    table = process_table(peer)
    with peer._lock:
        limit = getattr(peer, "max_processes", None)
        if limit is not None and len(table) - 1 >= limit:
            return _ok(status="error", msg=CAPACITY_TEXT)
        pid = peer.next_process_id
        peer.next_process_id += 1
        table[pid] = {"os_pid": 40000 + pid, "uuid": None}
    return _ok(response("CreateProcess", process_id=pid, os_pid=40000 + pid))


@WorkerPeer.builtin("KillProcess")
def _kill_process(peer, request, conn):
    """Ends the process it is sent to (which must be the process it names)."""
    table = process_table(peer)
    pid = request.get("process_id")
    if pid != process_of(peer, conn) or pid == 0:
        return _ok(status="error", msg=f"Cannot kill process {pid} from this channel")
    with peer._lock:
        if table.pop(pid, None) is None:
            return _ok(status="error", msg=f"No process {pid}")
    return _ok()


@WorkerPeer.builtin("KillProcesses")
def _kill_processes(peer, request, conn):
    if process_of(peer, conn) != 0:
        return _ok(status="error", msg="KillProcesses goes to process 0")
    table = process_table(peer)
    with peer._lock:
        for pid in request.get("process_id_list") or []:
            if pid != 0:
                table.pop(pid, None)
    return _ok()


@WorkerPeer.builtin("RestartNodeSvc")
def _restart_node_svc(peer, request, conn):
    return _ok()


@WorkerPeer.builtin("ReplicateNode")
def _replicate_node(peer, request, conn):
    if not request.get("source_node_pem_data"):
        return _ok(status="error", msg="No key pair to reach the source Worker")
    return _ok()


@WorkerPeer.builtin("ViewLogs")
def _view_logs(peer, request, conn):
    """The end of `log_text`, cut to log_size_mb megabytes (a cut may split a character)."""
    import base64
    data = getattr(peer, "log_text", "").encode("utf-8")
    size = request.get("log_size_mb")
    if isinstance(size, int) and size >= 0:
        data = data[-size * 1024 * 1024:] if size else b""
    return _ok(response("ViewLogs", tarvena_log=base64.b64encode(data).decode("ascii")))


@WorkerPeer.builtin("CloneLogs")
def _clone_logs(peer, request, conn):
    return _ok()


@pytest.fixture
def worker(tmp_path):
    """A plain-ws worker peer on 127.0.0.1, port 50000 + `worker.process_id`."""
    peer = WorkerPeer(root=str(tmp_path / "worker-root")).start()
    yield peer
    peer.stop()


# --- task runs -------------------------------------------------------------------
#
# "RunTask" starts a stored task file (`task_file_path`, a worker path
# that must name a stored file; one still arriving is waited for briefly) under its `task_uuid`; each
# "CheckTaskState" then answers the next state of the task's plan and
# keeps answering its last one, with the operating-system process id of the
# worker process the run was started on (-1 for an unknown uuid). A plan comes from `task_plans` (file name ->
# list of states, e.g. ["RUNNING", "ERROR"]), else `default_task_plan`; an
# unknown uuid answers "UNKNOWN". Started runs are kept in `tasks`
# (uuid -> {"path", "states", "os_pid"}).

DEFAULT_TASK_PLAN = ("RUNNING", "SUCCESS")


def task_table(peer: WorkerPeer) -> dict:
    with peer._lock:
        if "tasks" not in peer.__dict__:
            peer.tasks = {}
        return peer.tasks


@WorkerPeer.builtin("RunTask")
def _run_task(peer, request, conn):
    path = request.get("task_file_path") or ""
    if not os.path.isfile(peer.local_path(path)):
        return _ok(status="error", msg="Task file not found", details=path)
    plans = getattr(peer, "task_plans", {})
    plan = plans.get(os.path.basename(path), getattr(peer, "default_task_plan", DEFAULT_TASK_PLAN))
    os_pid = process_table(peer).get(process_of(peer, conn), {}).get("os_pid", -1)
    task_table(peer)[request.get("task_uuid")] = {"path": path, "states": list(plan), "os_pid": os_pid}
    return _ok(response("RunTask"))


@WorkerPeer.builtin("CheckTaskState")
def _check_task_state(peer, request, conn):
    task = task_table(peer).get(request.get("task_uuid"))
    if task is None:
        return _ok(response("CheckTaskState", task_state="UNKNOWN", os_pid=-1))
    state = task["states"].pop(0) if len(task["states"]) > 1 else task["states"][0]
    return _ok(response("CheckTaskState", task_state=state, os_pid=task["os_pid"]))


# --- model builds ------------------------------------------------------------------
#
# "CreateModel" answers from `peer.model_builds`, a list taken in order (the
# last entry keeps answering): each a dict with "status" (the result, success
# by default; "msg" and "details" go with it) and what the worker has made of
# the build so far, which the reply carries inside its `model_config` (the
# request's configuration with "state", "errors", "score" and "model_dir"
# set when the entry gives them). The requests are recorded in
# `peer.model_requests`. Without a plan every build is completed at once.

@WorkerPeer.builtin("CreateModel")
def _create_model(peer, request, conn):
    with peer._lock:
        if "model_requests" not in peer.__dict__:
            peer.model_requests = []
        peer.model_requests.append(request)
        plan = getattr(peer, "model_builds", None) or [{"state": "Completed"}]
        entry = dict(plan.pop(0) if len(plan) > 1 else plan[0])
    status, msg, details = entry.pop("status", "success"), entry.pop("msg", None), entry.pop("details", None)
    config = dict(request.get("model_config") or {})
    config.update(entry)
    return _ok(response("CreateModel", model_config=config), status=status, msg=msg, details=details)


# --- worksheet loads and step runs ----------------------------------------------
#
# "Load" answers the sample frame as CSV with its metadata in
# CUSTOM_RESPONSE_DICT["DF_META"]: DF_DTYPE, "rows", then whatever the test put
# in `peer.load_meta` (DF_WORKER_ROWS, DF_TOTAL_ROWS, ...). The frame is the
# one `peer.load_frames` holds for the connection's file_path, else
# `peer.frame`. `peer.load_result = (status, msg)` sets the reply's result
# (success by default); the frame and metadata travel with any status.
#
# "RunSteps" runs the received step dictionaries, in order, on the frame the
# peer holds (`peer.frame`) with the package's step runner, as a worker runs
# them on its data; the reply is the resulting frame as CSV with its metadata
# and a success result, or an error result naming the first failing step
# (the frame is then left as it was). `peer.run_steps` records every received
# list with its reset_steps flag.

def _frame_meta(df) -> dict:
    return {"DF_DTYPE": {str(c): t.name for c, t in df.dtypes.items()}, "rows": len(df)}


@WorkerPeer.builtin("Load")
def _load_worksheet_frame(peer, request, conn):
    conf = request.get("conn_conf")
    path = conf.get("file_path") if isinstance(conf, dict) else None
    df = getattr(peer, "load_frames", {}).get(path, peer.frame)
    status, msg = getattr(peer, "load_result", ("success", None))
    meta = dict(_frame_meta(df)) if df is not None else {}
    meta.update(getattr(peer, "load_meta", {}))
    body = df.to_csv(index=False) if df is not None else NO_BODY
    custom = {"DF_META": meta} if meta else None
    extra = {"CUSTOM_RESPONSE_DICT": custom} if custom else {}
    return [frame(body, result_footer(status, msg, **extra))]


@WorkerPeer.builtin("RunSteps")
def _run_steps(peer, request, conn):
    from tarvenacore.steps import Step
    from tarvenacore.tablecraft import TableCraftC

    step_dicts = request.get("step_dict_list") or []
    with peer._lock:
        if "run_steps" not in peer.__dict__:
            peer.run_steps = []
        peer.run_steps.append((step_dicts, request.get("reset_steps")))
    df = peer.frame
    runner = TableCraftC()
    for index, step_dict in enumerate(step_dicts):
        try:
            step = Step.create_from_dict(step_dict)
            df = runner.run_step(df, step)
        except Exception as exc:
            kind = step_dict.get("step_type") if isinstance(step_dict, dict) else type(step_dict).__name__
            return _ok(status="error", msg=f"Step {index + 1} ({kind}) failed: {exc}")
    peer.frame = df
    if df is None:
        return _ok()
    return [frame(df.to_csv(index=False), result_footer(CUSTOM_RESPONSE_DICT={"DF_META": _frame_meta(df)}))]


# --- the process handle's worksheet on the worker ------------------------------------
#
# On top of the worksheet loads and step runs above, the peer keeps what a
# worker process keeps for a process handle:
# - "Load" of a connection whose file (a worker path) is stored under the
#   peer's root, with no frame set for it, reads that CSV file as the frame;
# - "RunSteps" takes a JOIN step's connection (a stored CSV file) into memory
#   before the step runner joins it, and after a successful run keeps the
#   step dictionaries in `peer.sheet_steps` (emptied by reset_steps);
# - "GetSheetKitState" answers `busy` from `peer.busy_plan` (a list of flags,
#   one taken per request; false when empty), the kept steps (left out when
#   `peer.state_without_steps` is set) and the texts of `peer.issues` (each
#   the JSON form of a result); `peer.state_result = (status, msg)` sets its
#   result;
# - "ExportData" writes the frame as CSV to the target's file path (a worker
#   path under the root); `peer.export_result = (status, msg, details)` makes
#   it answer that result instead.

_load_stored_frame = WorkerPeer.ROUTES["Load"]
_run_stored_steps = WorkerPeer.ROUTES["RunSteps"]


def _stored_csv(peer, conf):
    import pandas as pd
    path = conf.get("file_path") if isinstance(conf, dict) else None
    if not path or not os.path.isfile(peer.local_path(path)):
        return None
    return pd.read_csv(peer.local_path(path))


@WorkerPeer.builtin("Load")
def _load_process_frame(peer, request, conn):
    conf = request.get("conn_conf")
    path = conf.get("file_path") if isinstance(conf, dict) else None
    if path not in getattr(peer, "load_frames", {}):
        stored = _stored_csv(peer, conf)
        if stored is not None:
            peer.frame = stored
            peer.sheet_steps = []
    return _load_stored_frame(peer, request, conn)


@WorkerPeer.builtin("RunSteps")
def _run_process_steps(peer, request, conn):
    from tarvenacore.api_base import InMemoryConnConf

    sent = request.get("step_dict_list") or []
    runnable = []
    for step_dict in sent:
        params = step_dict.get("step_params") if isinstance(step_dict, dict) else None
        if isinstance(params, dict) and step_dict.get("step_type") == "JOIN" and isinstance(params.get("CONN_CONF"), dict):
            right = _stored_csv(peer, params["CONN_CONF"])
            if right is not None:
                step_dict = dict(step_dict, step_params=dict(params, CONN_CONF=InMemoryConnConf(df=right)))
        runnable.append(step_dict)
    replies = _run_stored_steps(peer, dict(request, step_dict_list=runnable), conn)
    _, footer = unframe(replies[0])
    if (footer or {}).get("OP_RESULT") == "success":
        kept = [] if request.get("reset_steps") else list(getattr(peer, "sheet_steps", []))
        peer.sheet_steps = kept + list(sent)
    return replies


@WorkerPeer.builtin("GetSheetKitState")
def _sheet_state(peer, request, conn):
    plan = getattr(peer, "busy_plan", [])
    busy = plan.pop(0) if plan else False
    fields = {"busy": busy, "async_op_issues_json_list": list(getattr(peer, "issues", []))}
    if not getattr(peer, "state_without_steps", False):
        fields["step_dict_list"] = list(getattr(peer, "sheet_steps", []))
    status, msg = getattr(peer, "state_result", ("success", None))
    return [frame(response("GetSheetKitState", **fields), result_footer(status, msg))]


@WorkerPeer.builtin("ExportData")
def _export_data(peer, request, conn):
    answer = getattr(peer, "export_result", None)
    if answer is not None:
        status, msg, details = answer
        return _ok(status=status, msg=msg, details=details)
    target = (request.get("conn_conf") or {}).get("file_path")
    if not target or peer.frame is None:
        return _ok(status="error", msg="Nothing to export")
    path = peer.local_path(target)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    peer.frame.to_csv(path, index=False)
    return _ok()


# --- spreadsheet import and data profiles ----------------------------------------
#
# "XLImport" translates a workbook that has arrived in the spreadsheet folder
# ("~/excel_cache/<file_name>" under the peer's root): the reply carries
# `peer.xl_import_reply` (a dict of dp_content and dp_err_warning; by default
# one formula line naming the file). A workbook that is not there is an error
# result. "ProfileSheetKit" keeps each request in `peer.profiles` and answers
# `peer.profile_result` ((status, msg); success by default).

@WorkerPeer.builtin("XLImport")
def _xl_import(peer, request, conn):
    name = request.get("file_name") or ""
    if not name or not os.path.isfile(peer.local_path("~/excel_cache/" + name)):
        return _ok(status="error", msg=f"Workbook {name} not found in ~/excel_cache")
    reply = getattr(peer, "xl_import_reply", None)
    if reply is None:
        reply = {"dp_content": f"# from {name}\ncol[total] = col[a] + 1\n", "dp_err_warning": ""}
    return _ok(response("XLImport", **reply))


@WorkerPeer.builtin("ProfileSheetKit")
def _profile_sheetkit(peer, request, conn):
    with peer._lock:
        if "profiles" not in peer.__dict__:
            peer.profiles = []
        peer.profiles.append({k: request.get(k) for k in ("profile_uuid", "title", "compare_to_original")})
    status, msg = getattr(peer, "profile_result", ("success", None))
    return _ok(status=status, msg=msg)


# --- known services: StartExtSvc and the services it starts -------------------------
#
# "StartExtSvc" (sent to process 0) starts the named service once per peer: an
# HTTP server on 127.0.0.1 at a free port (HTTPS with a certsmith host
# certificate when the peer's `ext_svc_tls` is set), and answers with that port
# and the service's options ({"token": "tok-<name>"}, or `ext_svc_options`).
# Attributes a test may set first: `ext_svc_refuse` = (msg, details) answers an
# error result instead; `ext_svc_ready_after` = seconds after the start during
# which the service answers 503 (with its usual headers) before it answers 200;
# `ext_svc_use_request_port` = the service listens on the request's port (as
# on the local container node, where that port is on this machine).
# Every request a service receives is kept in `ext_svc_hits(peer)` as
# (service name, method, path, headers); `stop_known_services(peer)` ends them.

class KnownService:
    """One started service of the peer."""

    def __init__(self, peer: WorkerPeer, name: str, tls: bool, port: int = 0):
        import http.server
        self.name, self.ready_at = name, time.monotonic() + float(getattr(peer, "ext_svc_ready_after", 0) or 0)
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self, body: bool):
                with peer._lock:
                    ext_svc_hits(peer).append((service.name, self.command, self.path, dict(self.headers)))
                ready = time.monotonic() >= service.ready_at
                data = f"{service.name} {'ok' if ready else 'starting'}\n".encode()
                self.send_response(200 if ready else 503)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if body:
                    self.wfile.write(data)

            def do_GET(self):
                self._answer(True)

            def do_HEAD(self):
                self._answer(False)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        if tls:
            from tarvenacore.certsmith import SSLSessionManager
            srv_crt, srv_key, *_ = SSLSessionManager().get_final_package("localhost")
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            with tempfile.TemporaryDirectory(prefix="known-service-tls-") as folder:
                cert = os.path.join(folder, "srv.pem")
                with open(cert, "w") as f:
                    f.write(srv_key + srv_crt)
                ctx.load_cert_chain(cert)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


def known_services(peer: WorkerPeer) -> dict:
    """name -> KnownService of the services this peer has started."""
    with peer._lock:
        return peer.__dict__.setdefault("ext_services", {})


def ext_svc_hits(peer: WorkerPeer) -> list:
    return peer.__dict__.setdefault("ext_svc_hit_list", [])


def stop_known_services(peer: WorkerPeer):
    for service in list(known_services(peer).values()):
        service.stop()
    known_services(peer).clear()


@WorkerPeer.builtin("StartExtSvc")
def _start_ext_svc(peer, request, conn):
    if process_of(peer, conn) not in (0, None):
        return _ok(status="error", msg="StartExtSvc goes to process 0")
    refuse = getattr(peer, "ext_svc_refuse", None)
    if refuse:
        msg, details = refuse
        return _ok(status="error", msg=msg, details=details)
    name = request.get("svc_name")
    services = known_services(peer)
    if name not in services:
        port = int(request.get("port") or 0) if getattr(peer, "ext_svc_use_request_port", False) else 0
        try:
            services[name] = KnownService(peer, name, bool(getattr(peer, "ext_svc_tls", False)), port)
        except OSError as exc:
            return _error(exc)
    options = getattr(peer, "ext_svc_options", None) or {"token": "tok-" + str(name)}
    return _ok(response("StartExtSvc", port=services[name].port, options=options))
