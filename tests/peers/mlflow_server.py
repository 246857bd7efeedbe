"""A real MLflow tracking server on loopback, one per test module that uses it
(its tests share one xdist group, so one worker runs them one after the other
and ends the server after them): `mlflow server` over a SQLite store and an
artifact folder in a temporary folder, on 127.0.0.1 and a free port, without
the server's job runner (no test runs jobs; it would take several processes
more). Tests that use the fixture `mlflow_server` are skipped, with the
reason, when the mlflow package is missing. The server and its workers are stopped when the
session ends.
"""
from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass

import pytest

from servicegroup import start_service, stop_service

START_TIMEOUT_SEC = 90


@dataclass
class MlflowServer:
    url: str        # http://127.0.0.1:<port>
    folder: str     # holds mlflow.db and the artifact folder


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _healthy(url: str) -> bool:
    try:
        with urllib.request.urlopen(url + "/health", timeout=1) as reply:
            return reply.status == 200
    except OSError:
        return False


@pytest.fixture(scope="module")
def mlflow_server():
    pytest.importorskip("mlflow", reason="the mlflow extra is not installed")
    folder = tempfile.mkdtemp(prefix="mlflow-server-")
    port = _free_port()
    url = f"http://127.0.0.1:{port}"
    env = {k: v for k, v in os.environ.items() if not k.startswith("MLFLOW_")}
    env["MLFLOW_SERVER_ENABLE_JOB_EXECUTION"] = "false"
    log = open(os.path.join(folder, "server.log"), "wb")
    proc = start_service(
        [sys.executable, "-m", "mlflow", "server", "--host", "127.0.0.1", "--port", str(port),
         "--workers", "1", "--backend-store-uri", f"sqlite:///{folder}/mlflow.db",
         "--default-artifact-root", os.path.join(folder, "artifacts")],
        cwd=folder, env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + START_TIMEOUT_SEC
        while not _healthy(url):
            if proc.poll() is not None or time.monotonic() > deadline:
                log.flush()
                with open(os.path.join(folder, "server.log"), "rb") as f:
                    tail = f.read()[-2000:].decode(errors="replace")
                pytest.fail(f"mlflow server did not start on {url}:\n{tail}")
            time.sleep(0.2)
        yield MlflowServer(url, folder)
    finally:
        stop_service(proc)
        log.close()
        shutil.rmtree(folder, ignore_errors=True)
