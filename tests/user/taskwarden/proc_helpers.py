"""Helpers of the process handle tests: the sales file stored on the worker
peer and a worker that records its process list (nodes, waits and the worker
peer itself: peers.worker_nodes)."""
from __future__ import annotations

import os

SALES_CSV = "city,units,price\nOslo,3,2.5\nBergen,1,4.0\nOslo,5,1.5\nTromso,2,3.0\n"
SALES_PATH = "/home/ubuntu/data/sales.csv"
SALES = {"conn_type": "WORKER_FILE", "file_path": SALES_PATH}


class RecordingWorker:
    """The owning worker as a process handle sees it: a process list that
    `remove_proc_from_cache` rebuilds without the handles of one id."""

    def __init__(self):
        self._Worker__proc_list = []
        self.removed = []

    def remove_proc_from_cache(self, proc_id):
        self.removed.append(proc_id)
        self._Worker__proc_list = [p for p in self._Worker__proc_list if p.proc_id != proc_id]


def store(peer, worker_path, text):
    path = peer.local_path(worker_path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
