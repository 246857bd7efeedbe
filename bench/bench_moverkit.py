"""The file transfer handlers against plain-Python equivalents.

1. The skip-unchanged check of a download of n worker files against n local
   entries, all unchanged (no disk, no network: nothing is left to fetch),
   against the same check written as the literal nested loop (first entry with
   an equal path decides). Ours must grow linearly.
2. A local copy (LocalToLocalFileTransferHandler: listing, copy with
   permission bits, times) of one large file and of many small files, against
   os.walk + shutil.copy2.
3. An upload of one large file through the loopback worker peer
   (LocalToWorkerFileTransferHandler) against a plain websocket-client loop
   sending the same chunks with the same framing, each run in a child process
   that reports its time and its peak memory above the level before the run.

Usage: bench_moverkit.py [--files 50000] [--size-mb 256] [--small 20000] [--chunk-mb 32] [--repeat 3]
                         [--dir FOLDER]
(the figures in the note: --size-mb 1000)
"""
import argparse
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

from benchutil import best  # noqa: E402
from peers.worker import WorkerPeer  # noqa: E402
from tarvenacore.api_def import FileStatus  # noqa: E402
import tarvenacore.moverkit as mk  # noqa: E402

MB = 1_000_000


# --- 1. the skip-unchanged check -------------------------------------------------

def listings(n, folder="/tmp/dl"):
    source = [FileStatus(f"/w/data/d{i % 97}/file_{i}.csv", 1000 + i, 1_700_000_000.0 + i) for i in range(n)]
    target = [FileStatus(f"{folder}/d{i % 97}/file_{i}.csv", 1000 + i, 1_700_000_000.0 + i)
              for i in reversed(range(n))]
    return source, target


def ours_check(n):
    source, target = listings(n)
    h = mk.NodeToLocalFileTransferHandler(None, ["/w/data"], "/tmp/dl", None, "/w/data")
    h.source_file_status_list, h.target_file_status_list = source, target
    start = time.perf_counter()
    h.transfer()  # everything unchanged: nothing is asked of the worker
    return time.perf_counter() - start


def nested_loop_check(n):
    source, target = listings(n)
    rule = mk.FileTransferHandler._generate_path_for_local
    start = time.perf_counter()
    wanted = []
    for s in source:
        local = rule(s.file_path, client_path="/tmp/dl", node_path_to_cut="/w/data")
        unchanged = False
        for t in target:
            if t.file_path == local:
                unchanged = t.file_size == s.file_size and abs(s.file_epoch - t.file_epoch) < 0.0001
                break
        if not unchanged:
            wanted.append(s.file_path)
    took = time.perf_counter() - start
    assert wanted == []
    return took


def skip_check(files):
    print("skip-unchanged check (download, all unchanged):")
    for n in sorted({files // 4, files // 2, files}):
        gc.collect()
        t = ours_check(n)
        print(f"  {n:>7} x {n:<7} ours        {t * 1e3:9.1f} ms ({t / n * 1e6:6.2f} us/file)")
    per = None
    for n in (1000, 2000, 4000):
        gc.collect()
        t = nested_loop_check(n)
        per = t / (n * n)
        print(f"  {n:>7} x {n:<7} nested loop {t * 1e3:9.1f} ms ({t / n * 1e6:6.2f} us/file)")
    ours = min(ours_check(files) for _ in range(3))
    print(f"  {files} x {files}: ours {ours:.3f} s; nested loop extrapolated {per * files * files:.0f} s "
          f"(ratio {per * files * files / ours:.0f}x)")


# --- 2. local copy -----------------------------------------------------------------

def ref_copy(src, out):
    for folder, _, names in os.walk(src):
        target = os.path.join(out, os.path.relpath(folder, src))
        os.makedirs(target, exist_ok=True)
        for name in names:
            shutil.copy2(os.path.join(folder, name), os.path.join(target, name))


def ours_copy(src, out):
    h = mk.LocalToLocalFileTransferHandler([src], out, None, src)
    h.load_source_file_status()
    h.load_target_file_status()
    h.transfer()


def local_copy(size_mb, small, repeat, work):
    big = work / "big"
    big.mkdir(parents=True)
    with open(big / "one.bin", "wb") as f:
        for _ in range(size_mb):
            f.write(os.urandom(MB))
    many = work / "many"
    for i in range(small):
        d = many / f"d{i % 100}"
        if i < 100:
            d.mkdir(parents=True)
        (d / f"f{i}.txt").write_bytes(b"%d," % i * 100)
    for label, src in ((f"1 file of {size_mb} MB", big), (f"{small} small files", many)):
        out_ours, out_ref = work / "out-ours", work / "out-ref"

        def clean():
            shutil.rmtree(out_ours, ignore_errors=True)
            shutil.rmtree(out_ref, ignore_errors=True)
            subprocess.run(["sync"], check=False)
        t_ref = t_ours = float("inf")
        for _ in range(repeat):
            t_ref = min(t_ref, best(lambda: ref_copy(str(src), str(out_ref)), 1, clean))
            t_ours = min(t_ours, best(lambda: ours_copy(str(src), str(out_ours)), 1, clean))
        print(f"  local copy of {label:>20}: ours {t_ours:7.3f} s   shutil.copy2 {t_ref:7.3f} s   "
              f"ratio {t_ref / t_ours:5.2f}x")
        clean()


# --- 3. upload through the worker peer ----------------------------------------------

CHILD = r"""
import json, os, sys, time
sys.path[:0] = [{root!r}, {tests!r}]
kind, port, pid, src, chunk = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
import lz4.frame, websocket
from peers.worker import NO_BODY, TAG
from tarvenacore.api_def import PingRequest, UploadFilesRequest
from tarvenacore.skyatlas import LocalCloudNode
from tarvenacore.socketline import WebSocketClient
import tarvenacore.moverkit as mk


def ref_frame(body, footer):
    footer = dict(footer)
    if len(body) > 10240:
        body = lz4.frame.compress(body)
        footer["COMPRESSION"] = "lz4"
    return body + (TAG + json.dumps(footer) + TAG).encode() if isinstance(body, bytes) else body + TAG + json.dumps(footer) + TAG


def ref():
    ws = websocket.create_connection(f"ws://127.0.0.1:{{port}}/w{{pid}}/", timeout=600, skip_utf8_validation=True)
    ws.send(ref_frame(UploadFilesRequest().to_json(), {{"START_MULTI_PART_APP_TO_NODE": True}}))
    ws.recv()
    epoch = os.stat(src).st_mtime
    with open(src, "rb") as f:
        first = True
        while data := f.read(chunk):
            footer = {{"NODE_PATH": "/up/ref.bin"}}
            if not first:
                footer["FILE_CHUNK"] = True
            footer["FILE_MODIFIED_EPOCH"] = epoch
            ws.send_binary(ref_frame(data, footer))
            first = False
    ws.send(PingRequest().to_json())
    ws.recv()  # the peer has stored everything once it answers
    ws.send_binary(ref_frame(NO_BODY.encode(), {{"STOP_MULTI_PART_APP_TO_NODE": True}}))
    ws.close()


def ours():
    from tarvenacore.basesettings import basesettings_glbl
    type(basesettings_glbl).cloud__upload_chunk_mb = property(lambda self: chunk // (1024 * 1024))
    c = WebSocketClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"), pid, 600)
    h = mk.LocalToWorkerFileTransferHandler(c, [src], "/up/ours", None, os.path.dirname(src), False)
    h.load_source_file_status()
    c.api_stop_multipart_app_to_node = lambda: (
        c.api_get_op_result(PingRequest(), reconnect=False, auto_shutdown=False),
        type(c).api_stop_multipart_app_to_node(c))
    h.transfer()


import gc, threading
gc.collect()
page = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page


base, peak, done = rss(), [0], threading.Event()


def sample():  # the resident size, every millisecond, while the run lasts
    while not done.is_set():
        peak[0] = max(peak[0], rss())
        time.sleep(0.001)


sampler = threading.Thread(target=sample, daemon=True)
sampler.start()
start = time.perf_counter()
(ours if kind == "ours" else ref)()
took = time.perf_counter() - start
done.set()
sampler.join()
print(json.dumps({{"seconds": took, "peak_mb": (max(peak[0], rss()) - base) / 2**20}}))
"""


def upload(size_mb, chunk_mb, repeat, work):
    chunk = chunk_mb * 1024 * 1024
    work.mkdir(parents=True)
    src = work / "up.bin"
    with open(src, "wb") as f:
        for _ in range(size_mb):
            f.write(os.urandom(MB))
    peer = WorkerPeer(root=str(work / "worker")).start()
    peer.record_bodies = False
    code = CHILD.format(root=str(ROOT), tests=str(ROOT / "tests"))
    try:
        best = {}
        for _ in range(repeat):
            for kind in ("ref", "ours"):
                out = subprocess.run([sys.executable, "-c", code, kind, str(peer.port), str(peer.process_id),
                                      str(src), str(chunk)], capture_output=True, text=True, check=True)
                got = json.loads(out.stdout.strip().splitlines()[-1])
                if kind not in best or got["seconds"] < best[kind]["seconds"]:
                    best[kind] = got
                peer.messages.clear()
        assert os.path.getsize(peer.local_path("/up/ours/up.bin")) == os.path.getsize(src)
        o, r = best["ours"], best["ref"]
        print(f"  upload of {size_mb} MB in {chunk // (1024 * 1024)} MiB chunks: ours {size_mb / o['seconds']:7.1f} MB/s "
              f"(peak +{o['peak_mb']:.0f} MB)   websocket-client loop {size_mb / r['seconds']:7.1f} MB/s "
              f"(peak +{r['peak_mb']:.0f} MB)   ratio {r['seconds'] / o['seconds']:5.2f}x")
    finally:
        peer.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=50_000)
    ap.add_argument("--size-mb", type=int, default=256)
    ap.add_argument("--small", type=int, default=20_000)
    ap.add_argument("--chunk-mb", type=int, default=32, help="upload chunk size (the chunk setting)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None, help="folder for the files (default: the system's temporary folder)")
    args = ap.parse_args()
    skip_check(args.files)
    work = Path(tempfile.mkdtemp(prefix="bench-moverkit-", dir=args.dir))
    try:
        print("local copy:")
        local_copy(args.size_mb, args.small, args.repeat, work / "copy")
        print("upload through the worker peer:")
        upload(args.size_mb, args.chunk_mb, args.repeat, work / "upload")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
