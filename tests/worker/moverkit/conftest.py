import os

import pytest

from moverkit_helpers import AllLogs, Storage
from peers.worker import WorkerPeer, worker  # noqa: F401  (fixture)
from peers.moto import moto_url  # noqa: F401  (fixture)


@pytest.fixture
def client(worker):
    """A websocket client of the worker peer's process (local container node on 127.0.0.1)."""
    from tarvenacore.skyatlas import LocalCloudNode
    from tarvenacore.socketline import WebSocketClient
    c = WebSocketClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"), worker.process_id, 10)
    yield c
    c.disconnect()


@pytest.fixture(scope="session")
def moto_endpoint(moto_url):
    """A moto server on loopback for the whole session."""
    return moto_url


@pytest.fixture
def storage(moto_endpoint, worker, monkeypatch):
    """Object storage on the moto server: the handlers' S3 clients reach it
    through the library's endpoint variable, the worker peer directly."""
    monkeypatch.setenv("AWS_ENDPOINT_URL_S3", moto_endpoint)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    worker.s3_endpoint = moto_endpoint
    return Storage(moto_endpoint)


@pytest.fixture(autouse=True)
def chunk_mb(monkeypatch):
    """Upload chunks of 1 MiB (the setting read before every chunk)."""
    from tarvenacore.basesettings import basesettings_glbl
    value = {"mb": 1}
    monkeypatch.setattr(type(basesettings_glbl), "cloud__upload_chunk_mb", property(lambda self: value["mb"]))
    return value


@pytest.fixture
def progress():
    calls = []

    def record(path, length):
        calls.append((path, length))
    record.calls = calls
    return record


@pytest.fixture
def core_log(capture_logs):
    from tarvenacore.journaldesk import Log, get_logger
    return capture_logs(get_logger(Log.CORE))


@pytest.fixture
def all_logs(capture_logs):
    """The records of the root logger, the core channel and the websocket client's logger, at DEBUG."""
    from tarvenacore.journaldesk import Log, get_logger
    from tarvenacore.socketline import WebSocketClient
    loggers = {id(x): x for x in (get_logger(Log.CORE), WebSocketClient.logger)}
    return AllLogs([capture_logs("")] + [capture_logs(x) for x in loggers.values()])


@pytest.fixture
def open_tmp():
    """A temporary folder that every user may enter (pytest's own are root's alone)."""
    import shutil
    import tempfile
    from pathlib import Path
    folder = tempfile.mkdtemp(prefix="moverkit-")
    os.chmod(folder, 0o777)
    yield Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


