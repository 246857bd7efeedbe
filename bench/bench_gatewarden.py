"""Requests per second of APIManager.get_op_result on a pooled worker process,
against a raw websocket-client loop sending the same frames on one connection.

The worker peer listens on 127.0.0.1:80 (every process of a node with port 80
is reached there). A process is taken from the pool (created by the pool's
refill), then `get_op_result(PingRequest(), socketline=client, reconnect=False,
auto_shutdown=False)` runs `--requests` times on its one open connection. The
reference opens one websocket-client connection to the same process path and
sends the same request text, reading each reply and checking its result marker.
Prints both rates and their ratio (ours / reference).

Usage: bench_gatewarden.py [--requests 5000] [--repeat 3]
"""
import argparse
import json
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))

import websocket  # noqa: E402

from peers.worker import TAG, WorkerPeer, process_table  # noqa: E402
from tarvenacore.api_def import PingRequest  # noqa: E402
from tarvenacore.gatewarden import gatewarden_glbl as api  # noqa: E402
from tarvenacore.skyatlas import CloudRegion, LocalCloudNode, NodeState  # noqa: E402


def settle():
    for t in threading.enumerate():
        if t is not threading.current_thread() and not t.daemon:
            t.join(10)


def ours(client, request, n):
    start = time.perf_counter()
    for _ in range(n):
        if not api.get_op_result(request, socketline=client, reconnect=False, auto_shutdown=False).success:
            raise SystemExit("request failed")
    return n / (time.perf_counter() - start)


def reference(url, text, n):
    ws = websocket.create_connection(url, skip_utf8_validation=True)
    try:
        start = time.perf_counter()
        for _ in range(n):
            ws.send(text)
            reply = ws.recv()
            footer = json.loads(reply[reply.rfind(TAG, 0, len(reply) - len(TAG)) + len(TAG):-len(TAG)])
            if footer.get("OP_RESULT") != "success":
                raise SystemExit("request failed")
        return n / (time.perf_counter() - start)
    finally:
        ws.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    peer = WorkerPeer(port=80).start()
    peer.record_bodies = False
    node = LocalCloudNode(region=CloudRegion("local", "bench", "Bench", "be"), instance_id="i-bench",
                          uuid="u-bench", dns_address="127.0.0.1", state=NodeState.RUNNING)
    node.port = 80
    try:
        api.create_process(node)  # fresh, and the refill parks the next one
        settle()
        client, pid, result = api.create_process(node)
        assert result.success
        request = PingRequest()
        url = f"ws://127.0.0.1:80/w{pid}/"
        ours(client, request, 100)  # warm-up, opens the connection
        reference(url, request.to_json(), 100)
        best_ours = max(ours(client, request, args.requests) for _ in range(args.repeat))
        best_ref = max(reference(url, request.to_json(), args.requests) for _ in range(args.repeat))
        client.disconnect()
        print(f"get_op_result, pooled process, one connection: {best_ours:,.0f} requests/s")
        print(f"websocket-client loop, same frames:             {best_ref:,.0f} requests/s")
        print(f"ratio (ours / reference): {best_ours / best_ref:.2f}")
        settle()
        for c in list(api.cloud_manager.socketline_pool):
            api.kill_process(c.node, c.process_id, kill_async=False)
        api.kill_processes(node, [p for p in process_table(peer) if p], kill_async=False)
    finally:
        peer.stop()


if __name__ == "__main__":
    main()
