"""Copies and uploads send regular files only: a named pipe, a link to a
device or a socket in the source folder is left out with a warning naming it
(never waited on, never streamed), whichever road the files take: a local
copy, an upload through a worker's websocket client, an upload through a
transfer handler (the road of Worker.upload_files, Process.upload_files,
Region.run_task and Airflow tasks), a model upload and a workflow deployment.
And no more of a file is sent or copied than the size it was listed with."""
import contextlib
import os

import pytest

import tarvenacore.moverkit as mk
from peers.console import add_external_service, console  # noqa: F401  (fixture)
from peers.model_host import model_host  # noqa: F401  (fixture)
from peers.worker import worker  # noqa: F401  (fixture)
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.flowlauncher import WorkflowDeployMgr
from tarvenacore.helmline import K8sConsoleClient
from tarvenacore.journaldesk import Log, get_logger
from tarvenacore.servingline import ModelHostClient
from tarvenacore.skyatlas import K8sRegion, LocalCloudNode
from tarvenacore.socketline import WebSocketClient
from specialfiles import make_device_link, make_fifo, make_socket, release
from threadrun import on_thread

# the names a model upload picks up; the other roads take any name
REGULAR, ODD = "model.py", "model.pkl"
CONTENT = b"print('model')\n" * 100
HANG = 60  # a road that waits on a pipe or streams a device never ends


def needs(*names):
    """The peers (fixtures) a road needs, handed to it by name."""
    def mark(road):
        road.needs = names
        return road
    return mark


@contextlib.contextmanager
def worker_client(peer):
    """A websocket client of the worker peer's process, disconnected afterwards."""
    peer.store_limit = 1 << 20  # a road that streams a device is cut off, never fills the disk
    client = WebSocketClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"), peer.process_id, 10)
    try:
        yield client
    finally:
        client.disconnect()


def stored(peer, worker_folder):
    """The files the worker peer stored under a worker folder once the send has ended."""
    assert peer.sends_settled(), "the send was never closed"
    folder = peer.local_path(worker_folder)
    return {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)}


# --- the roads: each sends the folder `src` and gives what arrived (name -> bytes) ---

@needs()
def copy_locally(src, tmp_path):
    out = tmp_path / "out"
    h = mk.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(src))
    assert h.load_source_file_status().success and h.load_target_file_status().success
    h.transfer()
    return {p.name: p.read_bytes() for p in out.iterdir()}


@needs("worker")
def upload_with_client(src, tmp_path, worker):
    with worker_client(worker) as client:
        client.api_upload_files([str(src)], "/up", str(tmp_path))
        client.api_stop_multipart_app_to_node()
    return stored(worker, "/up/src")


@needs("worker")
def upload_with_handler(src, tmp_path, worker):
    with worker_client(worker) as client:
        h = mk.LocalToWorkerFileTransferHandler(client, [str(src)], "/up/", None, str(tmp_path), False)
        assert h.load_source_file_status().success
        h.transfer()
    return stored(worker, "/up/src")


@needs("model_host")
def upload_model(src, tmp_path, model_host):
    model_host.accept_new_versions = True
    url, res = ModelHostClient().upload_model_files(model_host.host_url, "dk-1", "tok-1", "p1", 42, "churn", "3", str(src))
    assert res.success, res.msg
    (call,) = model_host.requests
    return {part.name: part.data for part in call.parts}


@needs("console")
def deploy_workflow(src, tmp_path, console):
    add_external_service(console, "AIRFLOW", "wf", git_key="git-wf")
    email = "ann@corp.example"
    region = K8sRegion(K8sConfig(host_url=console.host_url, email=email,
                                 refresh_token=console.issue_refresh_token(email)))
    assert WorkflowDeployMgr(K8sConsoleClient(region)).deploy_workflow("wf", "dags", str(src)).success
    return {name: content for name, _, content in console.git_pushes[-1]["files"]}


@pytest.fixture(autouse=True)
def direct_connection(monkeypatch):
    """HTTP requests of the test process go straight to the peers."""
    from tarvenacore.basesettings import basesettings_glbl
    monkeypatch.setattr(type(basesettings_glbl), "get_requests_proxy_settings", lambda self: (None, True))


@pytest.fixture
def warnings(capture_logs):
    """The warnings of the roads' loggers."""
    loggers = {id(x): x for x in (get_logger(Log.CORE), WebSocketClient.logger, ModelHostClient.logger)}
    captures = [capture_logs(x) for x in loggers.values()]
    return lambda: [line for c in captures for line in c.lines("WARNING")]


@pytest.mark.parametrize("make", [make_fifo, make_device_link, make_socket], ids=["fifo", "device-link", "socket"])
@pytest.mark.parametrize("road, arrives", [
    (copy_locally, {REGULAR: CONTENT}),
    (upload_with_client, {REGULAR: CONTENT}),
    (upload_with_handler, {REGULAR: CONTENT}),
    (upload_model, {REGULAR: CONTENT, "model.json": b"{}"}),
    (deploy_workflow, {REGULAR: CONTENT}),
], ids=["copy", "client-upload", "handler-upload", "model-upload", "workflow-deploy"])
def test_special_files_are_left_out_with_a_warning(tmp_path, request, warnings, make, road, arrives):
    src = tmp_path / "src"
    src.mkdir()
    (src / REGULAR).write_bytes(CONTENT)
    odd = src / ODD
    make(str(odd))
    peers = {name: request.getfixturevalue(name) for name in road.needs}
    try:
        got = on_thread(lambda: road(src, tmp_path, **peers), timeout=HANG)
    except TimeoutError:
        release(odd)
        pytest.fail(f"{road.__name__} waited on or streamed a {make.__name__[len('make_'):]}")
    assert got == arrives
    assert f"Skipped {odd}: not a regular file (a pipe, socket or device)" in warnings()


@pytest.fixture
def grows_after_listing(monkeypatch):
    """Every file listed with content grows by 100 bytes right after the listing."""
    from tarvenacore.diskview import LocalFile
    listed = LocalFile.get_file_status

    def listing(*args, **kwargs):
        out = listed(*args, **kwargs)
        for status in out:
            if status.file_size > 0:
                with open(status.file_path, "ab") as f:
                    f.write(b"+" * 100)
        return out
    monkeypatch.setattr(LocalFile, "get_file_status", staticmethod(listing))


@pytest.mark.parametrize("road", [copy_locally, upload_with_client, upload_with_handler],
                         ids=["copy", "client-upload", "handler-upload"])
def test_no_more_is_sent_than_was_listed(tmp_path, request, grows_after_listing, road):
    src = tmp_path / "src"
    src.mkdir()
    (src / REGULAR).write_bytes(CONTENT)
    peers = {name: request.getfixturevalue(name) for name in road.needs}
    assert road(src, tmp_path, **peers) == {REGULAR: CONTENT}
