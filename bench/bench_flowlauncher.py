"""Picking the deployable files of a workflow folder: WorkflowDeployMgr's
listing (C++, GIL released) against the same selection in plain Python.

Prints our time, the plain-Python time and their ratio (below 1.0 means ours
is faster). Not a test: figures vary with the machine.
"""
from __future__ import annotations

import logging
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tarvenacore.basekinds import OPResult  # noqa: E402
from tarvenacore.flowlauncher import WorkflowDeployMgr  # noqa: E402


class Service:
    name = "etl"
    git_key = "g"


class Client:
    """Answers the lookup and keeps the pushed paths, sending nothing."""

    def get_workflow_service_by_key(self, key):
        return Service(), OPResult(success=True)

    def push_files_to_git(self, git_key, push_folder_name, file_paths):
        self.paths = file_paths
        return OPResult(success=True)


def plain(folder):
    out = []
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and not name.startswith(".") and not name.startswith("__"):
            out.append(path)
    return out


def timed(fn, rounds):
    start = time.perf_counter()
    for _ in range(rounds):
        fn()
    return (time.perf_counter() - start) / rounds


def main():
    with tempfile.TemporaryDirectory() as folder:
        for i in range(2000):
            Path(folder, f"dag_{i}.py").write_text("x")
            if i % 10 == 0:
                Path(folder, f".hidden_{i}").write_text("x")
                Path(folder, f"__cache_{i}").mkdir()
        WorkflowDeployMgr.logger.setLevel(logging.WARNING)  # the info line lists every path
        client = Client()
        mgr = WorkflowDeployMgr(client)
        mgr.deploy_workflow("k", "d", folder)
        assert client.paths == plain(folder)
        ours = timed(lambda: mgr.deploy_workflow("k", "d", folder), 20)
        theirs = timed(lambda: plain(folder), 20)
        print(f"deployable files of 2400 entries: ours {ours * 1e3:.2f} ms, plain {theirs * 1e3:.2f} ms, "
              f"ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
