"""WebSocketClient against a plain-Python client of the same protocol.

1. Upload and download of one file (compressible and random) to the loopback
   worker peer: `api_upload_files` / `api_download_files` against a reference
   client written with websocket-client and lz4.frame in the same run (same
   chunk size, same peer). Prints MB/s and the ratio.
   `download` does the same for one large file in large chunks (default 256
   MiB in 10 MiB chunks, compressible and random) with the worker peer in a
   process of its own that keeps its framed chunks (so it sends as fast as it
   can), and also counts the minor page faults of each (resource.getrusage).
2. Decoding one compressed reply (decompress, locate the footer, decode the
   text) through the exchange, against lz4.frame.decompress + rfind +
   json.loads + bytes.decode.
3. Requests per second of `api_get_op_result(PingRequest())` on one open
   connection to the worker peer (in a process of its own), through the client
   and through the API manager (`gatewarden_glbl.get_op_result` with the
   process's client, as for a pooled process), against a websocket-client loop
   sending the same request text on one connection and checking each reply's
   result. Also the CPU time per request of each (user and system).
4. The skip-unchanged check of an upload of n files, all unchanged on the
   worker (no disk, no network: listing and connection are stand-ins), against
   the same check written as the literal nested loop. Ours must grow linearly.

Usage: bench_socketline.py [--size-mb 64] [--download-mb 256] [--chunk-mb 10] [--decode-mb 100]
                          [--requests 5000] [--files 20000] [--repeat 3] [--dir FOLDER]
                          [--only transfers|download|decode|requests|skip]

The machine may be shared: each figure is the best of `--repeat` runs, ours and
the reference taken in turn, and the ratios are what to compare.
"""
import argparse
import gc
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

import lz4.frame  # noqa: E402
import websocket  # noqa: E402

from benchutil import best  # noqa: E402
from peers.worker import NO_BODY, TAG, WorkerPeer, frame, result_footer, response  # noqa: E402
from tarvenacore.api_def import DownloadFilesRequest, FileStatus, PingRequest, UploadFilesRequest  # noqa: E402
from tarvenacore.basesettings import basesettings_glbl  # noqa: E402
from tarvenacore.skyatlas import LocalCloudNode  # noqa: E402
from tarvenacore.socketline import WebSocketClient  # noqa: E402

MB = 1_000_000
MiB = 1 << 20


class PeerProcess:
    """The worker peer in a process of its own, so that its work does not share
    this process's GIL or its page-fault count."""

    CODE = """
import sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[1] + "/tests")
from peers.worker import WorkerPeer
peer = WorkerPeer(root=sys.argv[2]).start()
peer.download_chunk = int(sys.argv[3])
peer.record_bodies = False
peer.download_frames_cache = {}
print(peer.port, flush=True)
sys.stdin.read()
peer.stop()
"""

    def __init__(self, root: str, download_chunk: int = 64 * 1024):
        self.proc = subprocess.Popen([sys.executable, "-c", self.CODE, str(ROOT), root, str(download_chunk)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.process_id = self.port - 50000
        self.url = f"ws://127.0.0.1:{self.port}/w{self.process_id}/"

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(30)


# --- the reference client: websocket-client + lz4.frame -------------------------

def ref_frame(body, footer):
    footer = dict(footer)
    if len(body) > 10240:
        if isinstance(body, str):
            footer["IS_STR_BEFORE_COMPRESSION"] = True
            body = body.encode()
        body = lz4.frame.compress(body)
        footer["COMPRESSION"] = "lz4"
    if not footer:
        return body
    text = TAG + json.dumps(footer) + TAG
    return body + text if isinstance(body, str) else body + text.encode()


def ref_send(ws, message):
    ws.send(message, websocket.ABNF.OPCODE_TEXT if isinstance(message, str) else websocket.ABNF.OPCODE_BINARY)


def ref_decode(message):
    tag = TAG if isinstance(message, str) else TAG.encode()
    if not message.endswith(tag):
        return message, None
    start = message.rfind(tag, 0, len(message) - len(tag))
    footer = json.loads(message[start + len(tag):-len(tag)])
    body = message[:start]
    if footer.get("COMPRESSION") == "lz4":
        body = lz4.frame.decompress(body)
        if footer.get("IS_STR_BEFORE_COMPRESSION"):
            body = body.decode("utf-8")
    return body, footer


def ref_upload(url, path, node_path, chunk):
    ws = websocket.create_connection(url, timeout=600, skip_utf8_validation=True)
    ref_send(ws, ref_frame(UploadFilesRequest().to_json(), {"START_MULTI_PART_APP_TO_NODE": True}))
    ref_decode(ws.recv())
    epoch = os.stat(path).st_mtime
    with open(path, "rb") as f:
        first = True
        while data := f.read(chunk):
            footer = {"NODE_PATH": node_path}
            if not first:
                footer["FILE_CHUNK"] = True
            footer["FILE_MODIFIED_EPOCH"] = epoch
            ref_send(ws, ref_frame(data, footer))
            first = False
    ref_send(ws, PingRequest().to_json())  # the peer has stored everything once it answers
    ref_decode(ws.recv())
    ref_send(ws, ref_frame(NO_BODY, {"STOP_MULTI_PART_APP_TO_NODE": True}))
    ws.close()


def ref_download(url, node_path, local_dir, cut):
    ws = websocket.create_connection(url, timeout=600, skip_utf8_validation=True)
    ref_send(ws, ref_frame(DownloadFilesRequest(node_path_list=[node_path]).to_json(),
                           {"START_MULTI_PART_NODE_TO_APP": True}))
    while True:
        body, footer = ref_decode(ws.recv())
        footer = footer or {}
        if footer.get("STOP_MULTI_PART_NODE_TO_APP") or not body or body == NO_BODY:
            break
        target = os.path.join(local_dir, footer["NODE_PATH"].replace(cut, "", 1).lstrip("/"))
        with open(target, "ab" if footer.get("FILE_CHUNK") is True else "wb") as f:
            f.write(body)
        epoch = footer.get("FILE_MODIFIED_EPOCH")
        if epoch:
            os.utime(target, (epoch, epoch))
    ws.close()


# --- 1. transfers ---------------------------------------------------------------

def interleaved(ref, ours, repeat, setup=None):
    """Best times of the two, run alternately (so both see the same machine state)."""
    t_ref = t_ours = float("inf")
    for _ in range(repeat):
        t_ref = min(t_ref, best(ref, 1, setup))
        t_ours = min(t_ours, best(ours, 1, setup))
    return t_ref, t_ours


def transfers(size_mb, repeat, folder):
    chunk = basesettings_glbl.cloud__upload_chunk_mb * 1024 * 1024
    work = Path(tempfile.mkdtemp(prefix="bench-socketline-", dir=folder))
    peer = WorkerPeer(root=str(work / "worker")).start()
    peer.download_chunk = chunk
    peer.record_bodies = False
    url = f"ws://127.0.0.1:{peer.port}/w{peer.process_id}/"
    try:
        for kind in ("compressible", "random"):
            src = work / f"{kind}.bin"
            with open(src, "wb") as f:
                left = size_mb * MB
                line = b"2024-01-02,some text value,12345.678,another column of words\n"
                while left > 0:
                    n = min(left, 8 * MB)
                    f.write(os.urandom(n) if kind == "random" else (line * (n // len(line) + 1))[:n])
                    left -= n

            def ours_up():
                c = WebSocketClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"),
                                    peer.process_id, 600)
                c.api_upload_files([str(src)], "/up/ours", str(work), skip_unmodified_files=False)
                sync(c)
                c.api_stop_multipart_app_to_node()

            def ref_up():
                ref_upload(url, str(src), f"/up/ref/{src.name}", chunk)

            t_ref_up, t_our_up = interleaved(ref_up, ours_up, repeat)
            assert open(peer.local_path(f"/up/ours/{src.name}"), "rb").read(1000) == src.open("rb").read(1000)
            report(f"upload {size_mb} MB {kind}", size_mb, t_our_up, t_ref_up)

            down_ours, down_ref = work / "down-ours", work / "down-ref"
            down_ours.mkdir(exist_ok=True)
            down_ref.mkdir(exist_ok=True)
            node_path = f"/up/ours/{src.name}"

            def ours_down():
                c = WebSocketClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"),
                                    peer.process_id, 600)
                c.api_download_files([node_path], str(down_ours), "/up/ours", skip_unmodified_files=False)
                c.disconnect()

            def ref_down():
                ref_download(url, node_path, str(down_ref), "/up/ours")

            def fresh():  # each download writes a new file (no older one to replace)
                for p in (down_ours / src.name, down_ref / src.name):
                    if p.exists():
                        p.unlink()

            t_ref_down, t_our_down = interleaved(ref_down, ours_down, repeat, fresh)
            assert os.path.getsize(down_ours / src.name) == os.path.getsize(src)
            report(f"download {size_mb} MB {kind}", size_mb, t_our_down, t_ref_down)
            fresh()
            src.unlink()
            for p in ("/up/ours/", "/up/ref/"):
                os.unlink(peer.local_path(p + src.name))
    finally:
        peer.stop()
        shutil.rmtree(work, ignore_errors=True)


def sync(client):
    """Waits until the peer has stored everything (its answer to a request on the same connection)."""
    assert client.api_get_op_result(PingRequest(), reconnect=False, auto_shutdown=False).success


def report(label, size_mb, ours, ref):
    print(f"{label:>28}: ours {size_mb / ours:8.1f} MB/s   reference {size_mb / ref:8.1f} MB/s   "
          f"ratio {ref / ours:5.2f}x")


def timed(fn):
    """(seconds, minor page faults) of one call."""
    gc.collect()
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    fn()
    took = time.perf_counter() - start
    return took, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults


def download(size_mb, chunk_mb, repeat, folder):
    """One file of `size_mb` MiB in chunks of `chunk_mb` MiB: ours against the plain loop."""
    work = Path(tempfile.mkdtemp(prefix="bench-socketline-down-", dir=folder))
    root = work / "worker"
    (root / "d").mkdir(parents=True)
    peer = PeerProcess(str(root), chunk_mb * MiB)
    try:
        for kind in ("compressible", "random"):
            src = root / "d" / f"{kind}.bin"
            line = b"2024-01-02,some text value,12345.678,another column of words\n"
            with open(src, "wb") as f:
                for _ in range(size_mb):
                    f.write(os.urandom(MiB) if kind == "random" else (line * (MiB // len(line) + 1))[:MiB])
            ours_dir, ref_dir = work / "ours", work / "ref"
            ours_dir.mkdir(exist_ok=True)
            ref_dir.mkdir(exist_ok=True)

            def ours():
                c = WebSocketClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"),
                                    peer.process_id, 600)
                c.api_download_files([f"/d/{src.name}"], str(ours_dir), "/d", skip_unmodified_files=False)
                c.disconnect()

            def ref():
                ref_download(peer.url, f"/d/{src.name}", str(ref_dir), "/d")

            def fresh():  # each download writes a new file (no older one to replace)
                for p in (ours_dir / src.name, ref_dir / src.name):
                    if p.exists():
                        p.unlink()

            fresh()
            ref()  # the peer frames the chunks once and keeps them
            best = {"ours": (float("inf"), None), "ref": (float("inf"), None)}
            for _ in range(repeat):
                for name, fn in (("ref", ref), ("ours", ours)):
                    fresh()
                    took, faults = timed(fn)
                    if took < best[name][0]:
                        best[name] = (took, best[name][1])
                    if best[name][1] is None or faults < best[name][1]:
                        best[name] = (best[name][0], faults)
            assert os.path.getsize(ours_dir / src.name) == os.path.getsize(src)
            with open(ours_dir / src.name, "rb") as a, open(src, "rb") as b:
                assert a.read(MiB) == b.read(MiB)
            (t_ours, f_ours), (t_ref, f_ref) = best["ours"], best["ref"]
            mb = size_mb * MiB / MB
            print(f"{f'download {size_mb} MiB {kind}':>28}: ours {mb / t_ours:8.1f} MB/s   plain loop "
                  f"{mb / t_ref:8.1f} MB/s   ratio {t_ref / t_ours:5.2f}x")
            print(f"{'minor page faults':>28}: ours {f_ours:8d}        plain loop {f_ref:8d}        "
                  f"ratio {f_ours / max(f_ref, 1):5.2f}")
            fresh()
            src.unlink()
    finally:
        peer.stop()
        shutil.rmtree(work, ignore_errors=True)


# --- 2. decoding one reply ------------------------------------------------------

class OneReply:
    """A connection stand-in that answers every request with one prepared message."""

    connected = True

    def __init__(self, message):
        self.message = message

    def send(self, data, opcode):
        pass

    def recv_data(self):
        return websocket.ABNF.OPCODE_BINARY, self.message

    def close(self):
        pass


def decoding(decode_mb, repeat):
    row = "2024-01-02,some text value,12345.678,another column of words\n"
    text = (row * (decode_mb * MB // len(row) + 1))[:decode_mb * MB]
    footer = {"OP_RESULT": "success", "CUSTOM_RESPONSE_DICT": {"DF_META": {"rows": 1}},
              "IS_STR_BEFORE_COMPRESSION": True, "COMPRESSION": "lz4"}
    message = lz4.frame.compress(text.encode()) + (TAG + json.dumps(footer) + TAG).encode()

    client = WebSocketClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"))
    client.webs = OneReply(message)

    def ours():
        return client._api_primitive(PingRequest(), reconnect=False)[0]

    def ref():
        end = len(message) - 4
        start = message.rfind(TAG.encode(), 0, end)
        f = json.loads(message[start + 4:end])
        body = lz4.frame.decompress(message[:start])
        return body.decode("utf-8") if f.get("IS_STR_BEFORE_COMPRESSION") else body

    assert ours() == ref()
    t_ours, t_ref = best(ours, repeat), best(ref, repeat)
    print(f"{'decode ' + str(decode_mb) + ' MB reply':>28}: ours {t_ours * 1e3:8.1f} ms   reference "
          f"{t_ref * 1e3:8.1f} ms   ratio {t_ref / t_ours:5.2f}x")


# --- 3. requests on one connection ----------------------------------------------

def cpu():
    r = resource.getrusage(resource.RUSAGE_THREAD)
    return r.ru_utime, r.ru_stime


def requests(n, repeat):
    from tarvenacore.gatewarden import gatewarden_glbl
    work = tempfile.mkdtemp(prefix="bench-socketline-req-")
    peer = PeerProcess(work)
    request = PingRequest()
    text = request.to_json()
    client = WebSocketClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"), peer.process_id)
    ws = websocket.create_connection(peer.url, skip_utf8_validation=True)

    def ours():
        for _ in range(n):
            if not client.api_get_op_result(request, reconnect=False, auto_shutdown=False).success:
                raise SystemExit("request failed")

    def manager():  # as for a pooled process: the API manager with the process's client
        for _ in range(n):
            if not gatewarden_glbl.get_op_result(request, socketline=client, reconnect=False,
                                                 auto_shutdown=False).success:
                raise SystemExit("request failed")

    def ref():
        for _ in range(n):
            ws.send(text)
            reply = ws.recv()
            footer = json.loads(reply[reply.rfind(TAG, 0, len(reply) - len(TAG)) + len(TAG):-len(TAG)])
            if footer.get("OP_RESULT") != "success":
                raise SystemExit("request failed")

    runs = {"ref": ref, "ours": ours, "manager": manager}
    best = {name: (float("inf"), (float("inf"), float("inf"))) for name in runs}
    try:
        assert client.api_get_op_result(request, auto_shutdown=False).success  # opens the connection
        for _ in range(repeat):
            for name, fn in runs.items():
                c0 = cpu()
                start = time.perf_counter()
                fn()
                took = time.perf_counter() - start
                c1 = cpu()
                used = (c1[0] - c0[0], c1[1] - c0[1])
                t, c = best[name]
                best[name] = (min(t, took), min(c, used, key=sum))
        t_ref = best["ref"][0]
        for name, label in (("ours", "requests, one connection"), ("manager", "API manager, pooled process")):
            t, (user, system) = best[name]
            ref_user, ref_system = best["ref"][1]
            print(f"{label:>28}: ours {n / t:8,.0f} /s   reference {n / t_ref:8,.0f} /s   ratio {t_ref / t:5.2f}"
                  f"   CPU per request ours {(user + system) / n * 1e6:5.1f} us (user {user / n * 1e6:4.1f}) "
                  f"reference {(ref_user + ref_system) / n * 1e6:5.1f} us (user {ref_user / n * 1e6:4.1f})")
    finally:
        client.disconnect()
        ws.close()
        peer.stop()
        shutil.rmtree(work, ignore_errors=True)


# --- 4. the skip-unchanged check ------------------------------------------------

class StatusPeer:
    """A connection stand-in: the status reply lists every file as unchanged,
    the upload start succeeds."""

    connected = True

    def __init__(self, status_reply):
        self.status_reply = status_reply
        self.last = ""

    def send(self, data, opcode):
        self.last = data

    def recv_data(self):
        if "GetFileStatus" in self.last:
            return websocket.ABNF.OPCODE_TEXT, self.status_reply
        return websocket.ABNF.OPCODE_TEXT, frame(NO_BODY, result_footer())

    def close(self):
        pass


def listing(n):
    local = [FileStatus(f"/home/me/data/d{i % 97}/file_{i}.csv", 1000 + i, 1_700_000_000.0 + i) for i in range(n)]
    worker = [{"file_path": f"/w/data/d{i % 97}/file_{i}.csv", "file_size": 1000 + i,
               "file_epoch": 1_700_000_000.0 + i} for i in reversed(range(n))]
    return local, worker


def ours_check(n):
    from tarvenacore.diskview import LocalFile
    local, worker = listing(n)
    reply = frame(response("GetFileStatus", file_status_list=worker), result_footer(), compress=False)
    client = WebSocketClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"))
    fake = StatusPeer(reply)
    client.connect = lambda: setattr(client, "webs", fake)
    saved = LocalFile.__dict__["get_file_status"]
    LocalFile.get_file_status = staticmethod(lambda path, recursive: local)
    sent = []
    client._send_file_in_chunks = lambda *a: sent.append(a)
    try:
        start = time.perf_counter()
        client.api_upload_files(["/home/me/data"], "/w", "/home/me")
        took = time.perf_counter() - start
    finally:
        LocalFile.get_file_status = saved
    assert sent == []
    return took


def nested_loop_check(n):
    """The same check as the literal nested loop (no index)."""
    local, worker = listing(n)
    worker = [FileStatus(**w) for w in worker]
    start = time.perf_counter()
    to_send = []
    for entry in local:
        node_path = WebSocketClient._generate_path_for_node("/w", entry.file_path, "/home/me")
        unchanged = False
        for w in worker:
            if w.file_path == node_path:
                unchanged = w.file_size == entry.file_size and abs(entry.file_epoch - w.file_epoch) < 0.0001
                break
        if not unchanged:
            to_send.append(entry)
    took = time.perf_counter() - start
    assert to_send == []
    return took


def skip_check(files):
    print(f"{'skip-unchanged check':>28}:")
    for n in sorted({max(files // 8, 1), max(files // 4, 1), max(files // 2, 1), files}):
        gc.collect()
        t = ours_check(n)
        print(f"{n:>28} files: ours        {t * 1e3:9.1f} ms ({t / n * 1e6:8.2f} us/file)")
    per = None
    for n in (1000, 2000, 4000):
        gc.collect()
        t = nested_loop_check(n)
        per = t / (n * n)
        print(f"{n:>28} files: nested loop {t * 1e3:9.1f} ms ({t / n * 1e6:8.2f} us/file)")
    gc.collect()
    ours = ours_check(files)
    print(f"{files:>28} files: ours {ours:.2f} s; nested loop extrapolated {per * files * files:.1f} s "
          f"(ratio {per * files * files / ours:.0f}x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mb", type=int, default=64)
    ap.add_argument("--download-mb", type=int, default=256, help="MiB of the large download")
    ap.add_argument("--chunk-mb", type=int, default=10, help="MiB per chunk of the large download")
    ap.add_argument("--decode-mb", type=int, default=100)
    ap.add_argument("--requests", type=int, default=5000)
    ap.add_argument("--files", type=int, default=20_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None, help="folder for the files (default: the system's temporary folder)")
    ap.add_argument("--only", choices=("transfers", "download", "decode", "requests", "skip"), default=None,
                    help="run this case alone")
    args = ap.parse_args()
    cases = {
        "transfers": lambda: transfers(args.size_mb, args.repeat, args.dir),
        "download": lambda: download(args.download_mb, args.chunk_mb, args.repeat, args.dir),
        "decode": lambda: decoding(args.decode_mb, max(args.repeat, 3)),
        "requests": lambda: requests(args.requests, args.repeat),
        "skip": lambda: skip_check(args.files),
    }
    for name, run in cases.items():
        if args.only in (None, name):
            run()


if __name__ == "__main__":
    main()
