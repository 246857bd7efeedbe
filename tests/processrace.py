"""Interpreters started together on one script: each prints "ready" once set
up, then waits for a go file, so their work overlaps as far as it can. The
script finds `tag` and `count` set, and calls wait_for_go() once set up."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path


PRELUDE = """
import os, sys, time
tag, count, go = sys.argv[1], int(sys.argv[2]), sys.argv[3]


def wait_for_go():
    print("ready", flush=True)
    while not os.path.exists(go):
        time.sleep(0.005)
"""


def run_together(script: str, tags: list[str], count: int, go: Path, timeout: float = 300) -> list[tuple[str, str]]:
    """(stdout, stderr) of `script` run as `-c script <tag> <count> <go>` in
    one interpreter per tag, all released at once."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", PRELUDE + script, tag, str(count), str(go)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for tag in tags]
    try:
        assert [p.stdout.readline().strip() for p in procs] == ["ready"] * len(procs)
        go.touch()
        return [p.communicate(timeout=timeout) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
