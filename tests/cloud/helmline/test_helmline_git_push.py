"""Pushing workflow files to the console's git endpoint."""
import os

import pytest

from helm_helpers import api_calls
from peers.console import API
from specialfiles import make_fifo, make_socket, release
from tarvenacore.basekinds import OPResultErrorCode
from tarvenacore.helmline import K8sConsoleClient
from threadrun import on_thread

PUSH = API + "git/push/"


@pytest.fixture
def files(tmp_path):
    (tmp_path / "dags").mkdir()
    (tmp_path / "lib").mkdir()
    paths = {"dag": tmp_path / "dags" / "etl.py", "bin": tmp_path / "lib" / "model.bin",
             "empty": tmp_path / "dags" / "__init__.py", "twin": tmp_path / "lib" / "etl.py"}
    paths["dag"].write_text("from airflow import DAG\r\n# ü\n", encoding="utf-8")
    paths["bin"].write_bytes(bytes(range(256)) + b"\r\n--\r\n")
    paths["empty"].write_bytes(b"")
    paths["twin"].write_bytes(b"print('twin')\n")
    return {k: str(v) for k, v in paths.items()}


def test_multipart_body_fields_then_files_in_order(peer, client, files):
    order = [files["dag"], files["bin"], files["empty"], files["twin"]]
    res = client.push_files_to_git(git_key="git-1", push_folder_name="dags/etl", file_paths=order)
    assert res.success and res.msg is None
    req = api_calls(peer)[-1]
    assert (req.method, req.target) == ("POST", PUSH) and req.bearer
    assert req.headers["Content-Type"].startswith("multipart/form-data; boundary=")
    assert [(p.name, p.filename) for p in req.parts] == [
        ("git_key", None), ("push_folder", None), ("etl.py", "etl.py"), ("model.bin", "model.bin"),
        ("__init__.py", "__init__.py"), ("etl.py", "etl.py")]
    assert [p.content for p in req.parts] == [b"git-1", b"dags/etl"] + [open(f, "rb").read() for f in order]
    assert all("Content-Type" not in p.headers for p in req.parts)      # file parts carry no type of their own
    assert peer.git_pushes[-1]["push_folder"] == "dags/etl" and len(peer.git_pushes[-1]["files"]) == 4


def test_empty_file_list_sends_a_plain_form(peer, client):
    assert client.push_files_to_git("git-1", "dags", []).success
    req = api_calls(peer)[-1]
    assert req.headers["Content-Type"] == "application/x-www-form-urlencoded" and req.parts == []
    assert req.form_pairs == [("git_key", "git-1"), ("push_folder", "dags")]


@pytest.mark.parametrize("bad", ["missing.py", "dags"])
def test_unreadable_path_raises_before_anything_is_sent(peer, client, files, bad):
    path = os.path.join(os.path.dirname(os.path.dirname(files["dag"])), bad)
    with pytest.raises(OSError) as info:
        client.push_files_to_git("git-1", "dags", [files["dag"], path])
    assert type(info.value) in (FileNotFoundError, IsADirectoryError)
    assert api_calls(peer) == []


@pytest.mark.parametrize("make", [make_fifo, make_socket], ids=["fifo", "socket"])
def test_pipe_or_socket_is_left_out_with_a_warning(peer, client, files, tmp_path, capture_logs, make):
    logs = capture_logs(K8sConsoleClient.logger)
    odd = str(tmp_path / "odd.py")
    make(odd)
    try:
        res = on_thread(lambda: client.push_files_to_git("git-1", "dags", [odd, files["dag"]]), timeout=60)
    except TimeoutError:
        release(odd)
        pytest.fail("the push waited for a writer of the pipe")
    assert res.success and [name for name, _, _ in peer.git_pushes[-1]["files"]] == ["etl.py"]
    assert logs.lines("WARNING") == [f"Skipped {odd}: not a regular file (a pipe, socket or device)"]


@pytest.mark.parametrize("status, ok", [(200, True), (202, True), (399, True), (400, False), (404, False),
                                        (599, False)])
def test_reply_status(peer, client, files, status, ok):
    peer.script("POST", PUSH, status=status, body="<html>whatever</html>")
    res = client.push_files_to_git("git-1", "dags", [files["dag"]])
    assert res.success is ok
    if not ok:   # a body that is not a JSON object gives the status and the page
        assert (res.msg, res.details) == (f"Connection error {status}", "<html>whatever</html>")


def test_refusal_carries_the_consoles_message(peer, client, files):
    peer.script("POST", PUSH, status=401, body={"msg": "Unknown git key", "details": "git_key"})
    res = client.push_files_to_git("git-9", "dags", [files["dag"]])
    assert (res.msg, res.details) == ("Could not push files to git\nUnknown git key", "git_key")
    assert res.error_code == OPResultErrorCode.UNAUTHORIZED_OPERATION


@pytest.mark.parametrize("args, name, got", [
    ((None, "d", []), "git_key", "NoneType"), (("k", 1, []), "push_folder_name", "int"),
    (("k", "d", ("a",)), "file_paths", "tuple"),
    # every path is text: a number would name an open file descriptor
    (("k", "d", ["a", 0]), "file_paths", "int"), (("k", "d", [None]), "file_paths", "NoneType"),
])
def test_argument_types(peer, client, args, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected \w+, got {got}\)$"):
        client.push_files_to_git(*args)
    assert api_calls(peer) == []
