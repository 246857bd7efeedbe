"""Copies and uploads send regular files only: a named pipe, a link to a
device or a socket in the source folder is left out with a warning naming it
(never waited on, never streamed), whichever road the files take: a local
copy, an upload through a worker's websocket client, an upload through a
transfer handler (the road of Worker.upload_files, Process.upload_files,
Region.run_task and Airflow tasks), a model upload and a workflow deployment.
And no more of a file is sent or copied than the size it was listed with."""
import contextlib
import os
import time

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


@contextlib.contextmanager
def worker_client(request):
    """The worker peer and a websocket client of its process, disconnected afterwards."""
    peer = request.getfixturevalue("worker")
    peer.store_limit = 1 << 20  # a road that streams a device is cut off, never fills the disk
    client = WebSocketClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"), peer.process_id, 10)
    try:
        yield peer, client
    finally:
        client.disconnect()


def stored(peer, worker_folder):
    """The files the worker peer stored under a worker folder once the send has ended."""
    end = time.monotonic() + 10
    while not any(m.footer and m.footer.get("STOP_MULTI_PART_APP_TO_NODE") for m in peer.messages):
        assert time.monotonic() < end, "the send was never closed"
        time.sleep(0.005)
    folder = peer.local_path(worker_folder)
    return {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)}


# --- the roads: each sends the folder `src` and gives what arrived (name -> bytes) ---

def copy_locally(src, tmp_path, request):
    out = tmp_path / "out"
    h = mk.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(src))
    assert h.load_source_file_status().success and h.load_target_file_status().success
    h.transfer()
    return {p.name: p.read_bytes() for p in out.iterdir()}


def upload_with_client(src, tmp_path, request):
    with worker_client(request) as (peer, client):
        client.api_upload_files([str(src)], "/up", str(tmp_path))
        client.api_stop_multipart_app_to_node()
    return stored(peer, "/up/src")


def upload_with_handler(src, tmp_path, request):
    with worker_client(request) as (peer, client):
        h = mk.LocalToWorkerFileTransferHandler(client, [str(src)], "/up/", None, str(tmp_path), False)
        assert h.load_source_file_status().success
        h.transfer()
    return stored(peer, "/up/src")


def upload_model(src, tmp_path, request):
    host = request.getfixturevalue("model_host")
    host.accept_new_versions = True
    url, res = ModelHostClient().upload_model_files(host.host_url, "dk-1", "tok-1", "p1", 42, "churn", "3", str(src))
    assert res.success, res.msg
    (call,) = host.requests
    return {part.name: part.data for part in call.parts}


def console_client(request):
    peer = request.getfixturevalue("console")
    add_external_service(peer, "AIRFLOW", "wf", git_key="git-wf")
    email = "ann@corp.example"
    region = K8sRegion(K8sConfig(host_url=peer.host_url, email=email, refresh_token=peer.issue_refresh_token(email)))
    return peer, K8sConsoleClient(region)


def deploy_workflow(src, tmp_path, request):
    peer, client = console_client(request)
    assert WorkflowDeployMgr(client).deploy_workflow("wf", "dags", str(src)).success
    return {name: content for name, _, content in peer.git_pushes[-1]["files"]}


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
    try:
        got = on_thread(lambda: road(src, tmp_path, request), timeout=HANG)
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
    assert road(src, tmp_path, request) == {REGULAR: CONTENT}
