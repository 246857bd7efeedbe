"""Uploading a large model archive to the model host peer: our upload
(ModelHostClient.upload_model_files, which streams the files from disk)
against a plain requests.post(files=...) of the same parts.

Each side runs in its own fresh interpreter, so its peak memory (the resident
set high-water mark) is its own; the peer runs in this process. Prints wall
time and peak memory of each and the ratios (below 1.0 means ours is smaller
or faster). Not a test: figures vary with the machine.

    python3 bench/bench_servingline.py [--size-mb N]     (default 1024: 1 GiB)
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

from peers.model_host import ModelHostPeer  # noqa: E402

CHILD = r"""
import json, resource, sys, time
mode, host, folder = sys.argv[1:4]
if mode == "ours":
    from tarvenacore.servingline import ModelHostClient
    client = ModelHostClient()
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    url, res = client.upload_model_files(host, "dk-1", "tok-1", "p1", 42, "churn", "3", folder)
    wall = time.perf_counter() - t0
    ok = res.success
else:
    import requests
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    with open(folder + "/model.zip", "rb") as f:
        reply = requests.post(host + "/p1/churn/3/?upload_model=true", headers={"Authorization": "Bearer tok-1"},
                              files=[("model.zip", f), ("model.json", b"{}")], timeout=5)
    wall = time.perf_counter() - t0
    ok = reply.ok
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"ok": ok, "wall": wall, "peak_kib": peak, "base_kib": base}))
"""


def make_archive(folder: Path, size_mb: int) -> str:
    block = os.urandom(1 << 20)
    digest = hashlib.sha256()
    with open(folder / "model.zip", "wb") as f:
        for _ in range(size_mb):
            f.write(block)
            digest.update(block)
    return digest.hexdigest()


def run(mode: str, peer: ModelHostPeer, folder: Path, home: str) -> dict:
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(HOME=home, PYTHONPATH=str(ROOT))
    out = subprocess.run([sys.executable, "-c", CHILD, mode, peer.host_url, str(folder)], env=env,
                         capture_output=True, text=True, check=True)
    figures = json.loads(out.stdout.strip().splitlines()[-1])
    call = peer.requests[-1]
    figures["received"] = [(p.name, p.size, p.sha256) for p in call.parts]
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=1024, help="archive size in MiB (default 1024)")
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="bench-serving-"))
    peer = ModelHostPeer(keep_bytes=1 << 16).start()
    try:
        folder = work / "model"
        folder.mkdir()
        digest = make_archive(folder, args.size_mb)
        peer.add_model("p1", "churn", "3")
        results = {mode: run(mode, peer, folder, str(work)) for mode in ("ours", "plain")}
        size = args.size_mb << 20
        for mode, r in results.items():
            assert r["ok"], mode
            assert r["received"][0] == ("model.zip", size, digest), (mode, r["received"])
            assert r["received"][1][:2] == ("model.json", 2), (mode, r["received"])
        ours, plain = results["ours"], results["plain"]
        mib = 1024.0
        print(f"upload of a {args.size_mb} MiB model archive to the model host peer (loopback)")
        for name, r in (("servingline upload_model_files", ours), ("requests.post(files=...)", plain)):
            print(f"  {name:32s} wall {r['wall']:7.2f} s   peak RSS {r['peak_kib'] / mib:8.1f} MiB"
                  f"   (+{(r['peak_kib'] - r['base_kib']) / mib:.1f} MiB during the upload)")
        print(f"  ratio ours/plain: wall {ours['wall'] / plain['wall']:.2f}, "
              f"peak RSS {ours['peak_kib'] / plain['peak_kib']:.2f}")
    finally:
        peer.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
