"""Helpers of the transfer manager tests: the worker peer's live processes,
object storage on the moto server, and handler doubles that record what the
manager calls (nodes and waits: peers.worker_nodes)."""
from __future__ import annotations

import os
import time

from peers import moto
from peers.worker_nodes import settle
from tarvenacore.moverkit import LocalToLocalFileTransferHandler

SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYSECRETKEY"


def live_processes(peer) -> list[int]:
    """The worker peer's processes other than the system process 0, once background kills ended."""
    from peers.worker import process_table
    settle()
    return sorted(p for p in process_table(peer) if p != 0)


class Storage(moto.Storage):
    """Buckets on the moto server, and S3ConnConf records for them."""

    def __init__(self, endpoint):
        super().__init__(endpoint, "AKIDTESTDESK", SECRET, "d-")


def write(path, data: bytes = b"x") -> str:
    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


class Recorder(LocalToLocalFileTransferHandler):
    """A local copy handler whose steps are recorded and can be made to fail:
    `plan` maps a step name to an OPResult to return, or an exception to raise."""

    calls: list = []
    built: list = []
    plan: dict = {}

    def __init__(self, *args):
        super().__init__(*args)
        self.args = args
        Recorder.built.append(self)

    def _step(self, name, real):
        Recorder.calls.append(name)
        outcome = Recorder.plan.get(name)
        if isinstance(outcome, BaseException):
            raise outcome
        if outcome is not None:
            return outcome
        return real()

    def load_source_file_status(self):
        return self._step("source", super().load_source_file_status)

    def load_target_file_status(self):
        return self._step("target", super().load_target_file_status)

    def transfer(self):
        return self._step("transfer", super().transfer)


def wait_for(condition, timeout=60.0):
    """Waits until `condition()` is true (the worker peer stores sent files after the send ends)."""
    end = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < end, "condition not met in time"
        time.sleep(0.01)
