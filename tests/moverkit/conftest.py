import os
import uuid

import pytest

from peers.worker import WorkerPeer, worker  # noqa: F401  (fixture)

SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYSECRETKEY"


@pytest.fixture
def client(worker):
    """A websocket client of the worker peer's process (local container node on 127.0.0.1)."""
    from tarvenacore.skyatlas import LocalCloudNode
    from tarvenacore.socketline import WebSocketClient
    c = WebSocketClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"), worker.process_id, 10)
    yield c
    c.disconnect()


@pytest.fixture(scope="session")
def moto_endpoint():
    """A moto server on loopback for the whole session."""
    from moto.server import ThreadedMotoServer
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    yield f"http://{host}:{port}"
    server.stop()


class Storage:
    """Buckets on the moto server, and S3ConnConf records for them."""

    def __init__(self, endpoint):
        import boto3
        self.endpoint = endpoint
        self.client = boto3.session.Session().client(
            "s3", region_name="us-east-1", endpoint_url=endpoint,
            aws_access_key_id="AKIDTESTMOVER", aws_secret_access_key=SECRET)

    def bucket(self) -> str:
        name = "b-" + uuid.uuid4().hex[:20]
        self.client.create_bucket(Bucket=name)
        return name

    def conf(self, bucket: str):
        from tarvenacore.api_base import S3ConnConf
        return S3ConnConf(aws_access_key_id="AKIDTESTMOVER", aws_secret_access_key=SECRET, s3_bucket=bucket,
                          aws_region="us-east-1")

    def put(self, bucket: str, key: str, data: bytes):
        self.client.put_object(Bucket=bucket, Key=key, Body=data)

    def get(self, bucket: str, key: str) -> bytes:
        return self.client.get_object(Bucket=bucket, Key=key)["Body"].read()

    def keys(self, bucket: str) -> list[str]:
        return sorted(o["Key"] for o in self.client.list_objects_v2(Bucket=bucket).get("Contents", []))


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


class AllLogs:
    def __init__(self, captures):
        self.captures = captures

    @property
    def text(self) -> str:
        return "\n".join(c.text for c in self.captures)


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


def as_nobody(fn):
    """Runs `fn` in a forked child under the user "nobody" (root ignores file
    permissions); gives what it returned, as text, or skips without such a user."""
    import pwd
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user 'nobody'")
    read, write_ = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            out = str(fn())
        except BaseException as e:  # noqa: BLE001  (reported to the parent)
            out = f"error {type(e).__name__}: {e}"
        os.write(write_, out.encode())
        os._exit(0)
    os.close(write_)
    chunks = []
    while True:
        data = os.read(read, 65536)
        if not data:
            break
        chunks.append(data)
    os.close(read)
    os.waitpid(pid, 0)
    return b"".join(chunks).decode()


def write(path, data: bytes = b"x", mtime: float | None = None) -> str:
    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return str(path)
