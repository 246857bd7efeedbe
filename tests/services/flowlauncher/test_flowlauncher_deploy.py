"""Workflow deployment: file selection, the git push through the console and the factory."""
import os

import pytest

from peers.console import API
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.flowlauncher import WorkflowDeployMgr, WorkflowDeployMgrFactory
from tarvenacore.helmline import K8sConsoleClient

PUSH = API + "git/push/"


@pytest.fixture
def dags(tmp_path):
    """A folder with a plain file, a__b.py, .hidden, __init__.py, a sub-folder with a file,
    a link to a file and a broken link."""
    folder = tmp_path / "dags"
    (folder / "sub").mkdir(parents=True)
    (folder / "etl.py").write_text("import etl\n")
    (folder / "a__b.py").write_text("ab\n")
    (folder / ".hidden").write_text("h\n")
    (folder / "__init__.py").write_text("")
    (folder / "sub" / "inner.py").write_text("inner\n")
    target = tmp_path / "shared.py"
    target.write_text("shared\n")
    (folder / "linked.py").symlink_to(target)
    (folder / "broken.py").symlink_to(tmp_path / "missing.py")
    return folder


def test_push_of_the_top_level_regular_files(client, peer, dags, core_log):
    res = WorkflowDeployMgr(client).deploy_workflow("wf", "ann/etl_dag", str(dags))
    assert res.success
    order = [n for n in os.listdir(dags) if n in ("etl.py", "a__b.py", "linked.py")]
    expected = [os.path.join(str(dags), n) for n in order]
    push = peer.git_pushes[-1]
    assert (push["git_key"], push["push_folder"]) == ("git-wf", "ann/etl_dag")
    assert [(name, fname) for name, fname, _ in push["files"]] == [(n, n) for n in order]
    assert dict((n, c) for n, _, c in push["files"])["linked.py"] == b"shared\n"
    assert core_log.lines("INFO") == ["Deploying files: " + str(expected)]


def test_trailing_separator_and_destination_unchanged(client, peer, dags, core_log):
    WorkflowDeployMgr(client).deploy_workflow("wf", "Ann\\Mixed/Case/", str(dags) + os.sep)
    assert peer.git_pushes[-1]["push_folder"] == "Ann\\Mixed/Case/"
    line = core_log.lines("INFO")[-1]
    assert str(dags) + os.sep + "etl.py" in line and os.sep + os.sep not in line


def test_a_folder_with_nothing_to_deploy_still_pushes(client, peer, tmp_path, core_log):
    (tmp_path / "sub").mkdir()
    (tmp_path / ".env").write_text("x")
    (tmp_path / "__pycache__").mkdir()
    res = WorkflowDeployMgr(client).deploy_workflow("wf", "d", str(tmp_path))
    assert res.success and peer.git_pushes[-1]["files"] == []
    assert core_log.lines("INFO") == ["Deploying files: []"]


def test_unknown_service_returns_the_lookup_error(client, peer, tmp_path):
    res = WorkflowDeployMgr(client).deploy_workflow("nope", "d", str(tmp_path))
    assert res.error and res.msg == "Service with key : nope not found"
    assert peer.git_pushes == []


def test_the_folder_is_listed_before_the_console_is_asked(client, peer, tmp_path, isolated_env):
    # a folder that cannot be listed fails the deployment with nothing asked; "~/..." is in the home folder
    before = len(peer.requests)
    with pytest.raises(FileNotFoundError) as info:
        WorkflowDeployMgr(client).deploy_workflow("nope", "d", "~/flows")
    assert info.value.filename == str(isolated_env / "flows")
    assert len(peer.requests) == before


def test_a_folder_in_the_home_folder_is_deployed(client, peer, isolated_env):
    (isolated_env / "flows").mkdir()
    (isolated_env / "flows" / "etl.py").write_text("import etl\n")
    assert WorkflowDeployMgr(client).deploy_workflow("wf", "ann/etl_dag", "~/flows").success
    assert [(name, data) for name, _, data in peer.git_pushes[-1]["files"]] == [("etl.py", b"import etl\n")]


def test_failed_service_listing_is_returned(client, peer, tmp_path):
    peer.script("GET", API + "externalservice/externalservices/", status=503, body={"msg": "maintenance"})
    res = WorkflowDeployMgr(client).deploy_workflow("wf", "d", str(tmp_path))
    assert res.error and res.msg.startswith("Could not get external services list.")


def test_folder_errors_come_first(client, peer, tmp_path, dags):
    mgr = WorkflowDeployMgr(client)
    with pytest.raises(FileNotFoundError) as info:
        mgr.deploy_workflow("bare", "d", str(tmp_path / "missing"))
    assert info.value.filename == str(tmp_path / "missing")
    with pytest.raises(NotADirectoryError):
        mgr.deploy_workflow("wf", "d", str(dags / "etl.py"))
    assert peer.git_pushes == []


def test_service_without_git_key(client, peer, dags, core_log):
    with pytest.raises(AssertionError) as info:
        WorkflowDeployMgr(client).deploy_workflow("bare", "d", str(dags))
    assert str(info.value) == ("Workflow: 'Bare Flow' does not have a git key to push.\n"
                               "Please contact your system administrator.")
    assert core_log.lines("INFO") == [] and peer.git_pushes == []


def test_refused_push_is_returned(client, peer, dags):
    peer.script("POST", PUSH, status=409, body={"msg": "conflict"})
    res = WorkflowDeployMgr(client).deploy_workflow("wf", "d", str(dags))
    assert res.error and res.msg.startswith("Could not push files to git")


def test_unreachable_console_raises(client, peer, dags):
    peer.stop()
    with pytest.raises(OSError):
        WorkflowDeployMgr(client).deploy_workflow("wf", "d", str(dags))


@pytest.mark.parametrize("args, named", [
    ((None, "d", "f"), "workflow_service_key"), (("k", 3, "f"), "destination_dir_path"), (("k", "d", None),
                                                                                          "files_dir_path"),
])
def test_argument_types(client, args, named):
    with pytest.raises(TypeError, match=f"Argument '{named}'"):
        WorkflowDeployMgr(client).deploy_workflow(*args)


def test_factory(peer, region, monkeypatch, client, dags):
    made = []
    real_init = K8sConsoleClient.__init__
    monkeypatch.setattr(K8sConsoleClient, "__init__", lambda self, region: made.append(region) or real_init(self, region))
    mgr = WorkflowDeployMgrFactory.create(peer.host_url, peer.issue_refresh_token("ann@corp.example"))
    conf = made[-1].k8s_config
    assert isinstance(conf, K8sConfig) and conf.email == "" and conf.host_url == peer.host_url
    assert made[-1].name is None and isinstance(mgr.k8s_client, K8sConsoleClient)
    assert mgr.deploy_workflow("wf", "d", str(dags)).success
    with pytest.raises(TypeError, match="refresh_token"):
        WorkflowDeployMgrFactory.create(peer.host_url, None)
    count = len(made)
    with pytest.raises(TypeError, match="host_url"):
        WorkflowDeployMgrFactory.create(None, None)
    assert len(made) == count
    other = WorkflowDeployMgrFactory.create_with_region(region)
    assert other.k8s_client is not client and other.k8s_client.region is region
    assert WorkflowDeployMgrFactory.create_with_console_client(client).k8s_client is client
    with pytest.raises(AssertionError):
        WorkflowDeployMgrFactory.create_with_region("not a region")
