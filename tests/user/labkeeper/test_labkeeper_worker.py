"""Worker: the record, node properties, the terminating rule, the local
worker, listing forms, processes, termination and the task and upload
checks; WorkerSize and WorkerImage."""
import os
import posixpath

import pytest

from worker_nodes import make_node
from tarvenacore.api_def import CheckTaskStateResponse, TaskState
from tarvenacore.basekinds import OPResult
from tarvenacore.gatewarden import APIManager
from tarvenacore.hostforge import CloudManager
from tarvenacore.labkeeper import Worker, WorkerImage, WorkerSize
from tarvenacore.skyatlas import CloudInstanceTypeDef, InstanceTemplate, LocalCloudNode, NodeState


def test_unbound_worker(region):
    worker = Worker(region)
    assert list(vars(worker)) == ["region", "_node", "_Worker__proc_list", "active_node_config_dict",
                                  "create_model_response", "async_op_issue_list", "async_op_issue_history_list",
                                  "_Worker__terminated"]
    for prop in ("instance_id", "name", "type", "total_mem_gb", "cpu", "gpu", "status"):
        assert getattr(worker, prop) is None
    with pytest.raises(AssertionError, match="No Node"):
        worker.terminating
    assert str(worker) == "None,None,None,None,None,None"
    assert repr(worker).splitlines()[0] == "name: None" and repr(worker).splitlines()[-1] == "instance_id: None"
    with pytest.raises(AssertionError, match="No None"):
        worker.terminate()
    assert Worker(region) != Worker(region)


def test_bound_worker_reads_its_node(region):
    worker = Worker(region)
    worker.assign_node(make_node(state=NodeState.STOPPED))
    worker.assign_node(make_node())
    assert (worker.name, worker.type, worker.total_mem_gb, worker.cpu, worker.status, worker.instance_id) == (
        "Worker-7", "small", 16.0, 2.0, "Running", "wn-7")
    assert worker.terminating is False
    assert worker.get_csv_header() == "name,type,total_mem_gb,cpu,gpu,instance_id"
    assert str(worker) == "Worker-7,small,16.0,2.0,0.0,wn-7"


@pytest.mark.parametrize("state, terminating", [(NodeState.SHUTTING_DOWN, True), (NodeState.TERMINATED, True),
                                                (NodeState.STOPPED, False), (NodeState.FAILED, False)])
def test_terminating_by_state(region, state, terminating):
    worker = Worker(region)
    worker.assign_node(make_node(state=state))
    assert worker.terminating is terminating


def test_display_form_with_a_comma(region, sdk_logs):
    worker = Worker(region)
    worker.assign_node(make_node(name="Worker,7"))
    assert repr(worker) == str(worker)
    assert sdk_logs.lines("WARNING") == [
        "Header items do not match string items for Worker. Will return a simpler representation."]


def test_local_worker_factory(region, monkeypatch):
    k8s_region = make_node().region
    with pytest.raises(SystemError, match="Your code is not running on a Tarvena AI Worker"):
        Worker.local_worker_factory(k8s_region, region)
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-here")
    worker = Worker.local_worker_factory(k8s_region=k8s_region, region=region)
    assert isinstance(worker._node, LocalCloudNode) and worker._node.region is k8s_region
    assert worker.region is region and worker.terminating is False


def patch_api(monkeypatch, terminate_result=None, terminate_error=None):
    sent = []

    def refresh(self, region, auth=None, username=None):
        sent.append(("refresh", region))
        return OPResult(success=True)

    def terminate_node(self, region, auth, instance_id, stop_reason=None):
        sent.append(("terminate", auth, instance_id, stop_reason))
        if terminate_error:
            raise terminate_error
        return terminate_result or OPResult(success=True)

    monkeypatch.setattr(CloudManager, "refresh_node_list", refresh)
    monkeypatch.setattr(APIManager, "terminate_node", terminate_node)
    return sent


def test_terminate_and_use_as_context(region, monkeypatch, sdk_logs):
    sent = patch_api(monkeypatch)
    worker = Worker(region)
    node = make_node()
    worker.assign_node(node)
    with pytest.raises(KeyError):
        with worker as inside:
            assert inside is worker
            raise KeyError("in the block")
    assert [s[0] for s in sent] == ["refresh", "terminate"] and sent[1][1:] == (None, "wn-7", "sdk_requested")
    assert region.removed == ["Worker-7"] and worker.terminating and worker.status == "Running"
    worker.terminate()
    assert len(sent) == 2
    assert sdk_logs.lines("INFO") == ["Terminating Worker-7.", "Worker-7 is terminated.",
                                      "Already terminated Worker-7."]


def test_terminate_marks_its_processes_dead_and_stops_their_heartbeats(region, monkeypatch):
    import tarvenacore.taskwarden as taskwarden
    patch_api(monkeypatch)
    worker = Worker(region)
    worker.assign_node(make_node())
    procs = [taskwarden.Process(worker._node, worker) for _ in range(2)]
    for proc in procs:
        proc.alive = True  # as a loaded process is
        worker._Worker__proc_list.append(proc)
        proc._start_heartbeat()
    beating = [thread for _, thread in taskwarden._heartbeat_threads[-2:]]
    assert all(t.is_alive() for t in beating)
    worker.terminate()
    assert [proc.alive for proc in procs] == [False, False]
    for thread in beating:
        thread.join(30)  # woken at once; never left beating at the gone worker
    assert not any(t.is_alive() for t in beating)


def test_terminate_results(region, monkeypatch, sdk_logs):
    patch_api(monkeypatch, terminate_result=OPResult(error=True, msg="console down", details="503"))
    worker = Worker(region)
    worker.assign_node(make_node())
    worker.terminate()
    assert region.removed == [] and worker.terminating is False
    assert sdk_logs.lines("ERROR") == ["Could not terminate Worker-7: console down\nDetails: 503"]
    patch_api(monkeypatch, terminate_result=OPResult(warning=True, msg="Could not find Worker with instance wn-7 "
                                                                        "to terminate"))
    worker.terminate()
    assert region.removed == ["Worker-7"] and worker.terminating


def test_terminate_that_raises_clears_the_flag(region, monkeypatch):
    patch_api(monkeypatch, terminate_error=ConnectionError("no route"))
    worker = Worker(region)
    worker.assign_node(make_node())
    with pytest.raises(ConnectionError, match="no route"):
        worker.terminate()
    assert worker.terminating is False and region.removed == []


def test_local_node_is_never_terminated(region, monkeypatch, sdk_logs):
    sent = patch_api(monkeypatch)
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-here")
    worker = Worker.local_worker_factory(make_node().region, region)
    worker._node.name = "local"
    worker.terminate()
    assert sent == [] and region.removed == [] and worker.terminating
    assert sdk_logs.lines("INFO")[-1].startswith("Skipping to terminate local Tarvena AI Worker service. \n")


class Proc:
    def __init__(self, worker, proc_id, alive=True):
        self.worker, self.proc_id, self.alive, self.killed = worker, proc_id, alive, 0

    def kill(self):
        self.killed += 1
        if self.alive:
            self.alive = False
            self.worker.remove_proc_from_cache(self.proc_id)


def test_process_list(region, sdk_logs):
    worker = Worker(region)
    worker.assign_node(make_node())
    procs = [Proc(worker, 1), Proc(worker, 2), Proc(worker, 2), Proc(worker, None, alive=False), Proc(worker, 3, alive=False)]
    worker._Worker__proc_list.extend(procs)
    copy = worker.proc_list
    copy.append("x") if not copy.read_only else None
    assert len(worker.proc_list) == 5 and worker.proc_list is not worker.proc_list
    worker.kill_proc(2)
    assert procs[1].killed == 1 and procs[2].killed == 0
    assert [p.proc_id for p in worker.proc_list] == [1, None, 3]
    worker.kill_proc(42)
    with pytest.raises(TypeError, match="Argument 'proc_id' has incorrect type"):
        worker.kill_proc("42")
    worker.remove_proc_from_cache(99)
    worker.kill_all_procs()
    assert [p.proc_id for p in worker.proc_list] == [None, 3]
    assert sdk_logs.lines("INFO") == ["Could not locate process id: 42", "Killed all processes"]
    empty = Worker(region)
    empty.assign_node(make_node())
    empty.kill_all_procs()
    assert sdk_logs.lines("INFO")[-1] == "No process found"


@pytest.mark.parametrize("call", [lambda w: w.load({}), lambda w: w.kill_proc(1), lambda w: w.kill_all_procs(),
                                  lambda w: w.upload_files("/tmp"), lambda w: w.run_task("/x.py"),
                                  lambda w: w.open_notebook()])
def test_terminating_worker_refuses_work(region, call):
    worker = Worker(region)
    worker.assign_node(make_node(state=NodeState.SHUTTING_DOWN))
    with pytest.raises(ConnectionError, match="^This worker is terminated. Please create a new worker.$"):
        call(worker)


def test_create_socketline(monkeypatch):
    answers = [(None, None, OPResult(error=True, msg="no capacity")), (None, None, OPResult(success=True))]
    monkeypatch.setattr(APIManager, "create_process", lambda self, node, pool=True: answers.pop(0))
    with pytest.raises(ConnectionError, match="^no capacity$"):
        Worker._create_socketline(make_node())
    with pytest.raises(ConnectionError, match=r"^Could not create connection. \(socketline\)$"):
        Worker._create_socketline(make_node())


class Client:
    process_id, os_pid = 5, 4242


def test_check_task_states_and_clean_up(region, monkeypatch, sdk_logs):
    import tarvenacore.labkeeper as labkeeper
    monkeypatch.setattr(labkeeper, "TASK_CHECK_INTERVAL_SEC", 0)
    monkeypatch.setattr(Worker, "_create_socketline", staticmethod(lambda node: Client()))
    kills = []
    monkeypatch.setattr(APIManager, "kill_process", lambda self, node, process_id, kill_async=True,
                        process_uuid=None: kills.append(process_id))
    replies = []
    monkeypatch.setattr(APIManager, "get_response", lambda self, request, **kw: replies.pop(0))

    def reply(state, result=None):
        answer = CheckTaskStateResponse(task_state=state)
        answer.op_result = result or OPResult(success=True)
        return answer

    worker = Worker(region)
    worker.assign_node(make_node(state=NodeState.SHUTTING_DOWN))  # polled all the same
    replies[:] = [reply(TaskState.RUNNING), reply(TaskState.SUCCESS)]
    assert worker.check_task("u-1") is True
    replies[:] = [reply(TaskState.ERROR)]
    assert worker.check_task("u-1") is False
    replies[:] = [reply(TaskState.UNKNOWN)]
    with pytest.raises(RuntimeError, match="^Task with uuid: u-1 not found$"):
        worker.check_task("u-1")
    replies[:] = [reply(TaskState.SUCCESS, OPResult(error=True, msg="bad", details="d"))]
    with pytest.raises(RuntimeError, match="^Check Task State Failed. msgs: bad\nDetails: d$"):
        worker.check_task("u-1")
    replies[:] = [OPResult(success=True)]
    with pytest.raises(AssertionError):
        worker.check_task("u-1")
    assert kills == [5] * 5
    assert "Killed process with id: 5 os_pid: 4242 on worker: Worker-7 worker instance_id: wn-7" in \
        sdk_logs.lines("DEBUG")
    with pytest.raises(TypeError, match="Argument 'task_uuid' has incorrect type"):
        worker.check_task(None)


def test_run_task_refused(region, monkeypatch):
    monkeypatch.setattr(Worker, "_create_socketline", staticmethod(lambda node: Client()))
    sent = []

    def get_op_result(self, request, **kw):
        sent.append(request)
        return OPResult(error=True, msg="no such file", details="/x.py")

    monkeypatch.setattr(APIManager, "get_op_result", get_op_result)
    worker = Worker(region)
    worker.assign_node(make_node())
    with pytest.raises(RuntimeError, match="^Run Task Failed. msgs: no such file\nDetails: /x.py$"):
        worker.run_task("/x.py")
    monkeypatch.setattr(APIManager, "get_op_result", lambda self, request, **kw: sent.append(request) or
                        OPResult(success=True))
    one, two = worker.run_task("/x.py"), worker.run_task(task_file_path="/x.py")
    assert one != two and len(one) == 36 and sent[-1].task_uuid == two and sent[-1].task_file_path == "/x.py"


def test_get_all_files(tmp_path):
    folder = tmp_path / "report"
    (folder / "img").mkdir(parents=True)
    for name in ("data.csv", "model.py", ".env"):
        (folder / name).write_text(name)
    (folder / "img" / "a.png").write_text("x")
    os.symlink(folder / "img", folder / "dirlink")
    os.symlink(folder / "data.csv", folder / "filelink")
    os.symlink(folder / "missing", folder / "dangling")
    found = sorted(Worker._get_all_files(str(folder)))
    assert found == sorted(str(folder / n) for n in ("data.csv", "model.py", "filelink", "dangling"))
    assert Worker._get_all_files(str(tmp_path / "nope")) == []
    assert Worker._get_all_files(str(folder / "data.csv")) == []


def test_upload_without_files_contacts_nothing(region, tmp_path):
    worker = Worker(region)
    worker.assign_node(make_node())
    (tmp_path / ".hidden").write_text("x")
    (tmp_path / "sub").mkdir()
    with pytest.raises(AssertionError, match="^Source path list is empty. No files to upload.$"):
        worker.upload_files(str(tmp_path))


def test_worker_size_and_image_views(sdk_logs):
    type_def = CloudInstanceTypeDef("k8s", "Medium", 0, 2, 8, 0, None, None, [], [], 0)
    size = WorkerSize(type_def)
    type_def.default = True
    assert (size.name, size.cpu_cores, size.memory_gb, size.gpu_cores, size.default, size.distributed) == (
        "Medium", 2.0, 8.0, 0.0, True, False)
    assert str(size) == "Medium,2.0,8.0,0.0,True,False"
    assert repr(size).splitlines() == ["name: Medium", "cpu_cores: 2.0", "memory_gb: 8.0", "gpu_cores: 0.0",
                                       "default: True", "distributed: False"]
    assert size.get_csv_header() == "name,cpu_cores,memory_gb,gpu_cores,default,distributed"
    image = WorkerImage(instance_template=InstanceTemplate("registry/img:1", make_node().region, order=None))
    assert (image.url, image.order, image.version, image.min_client_v, image.recommended_client_v) == (
        "registry/img:1", None, None, None, None)
    assert str(image) == "registry/img:1,None,None,None,None"
    with pytest.raises(AttributeError):
        size.name = "x"
    with pytest.raises(TypeError):
        WorkerSize()
    assert WorkerSize(type_def) != WorkerSize(type_def)


def test_a_load_that_fails_records_no_process(region):
    worker = Worker(region)
    worker.assign_node(make_node())
    with pytest.raises(ValueError, match="^Wrong connection"):  # the process handle cannot convert it
        worker.load(12345, engine="PANDAS")
    assert worker.proc_list == []


def test_upload_from_a_folder_in_the_home_folder(region, isolated_env, monkeypatch):
    import tarvenacore.labkeeper as labkeeper
    made = []

    class Recording:
        def __init__(self, definition):
            made.append(definition)

        def get_ready(self):
            return OPResult(error=True, msg="recorded")

    monkeypatch.setattr(labkeeper, "FileTransferManager", Recording)
    (isolated_env / "job").mkdir()
    (isolated_env / "job" / "job.py").write_text("print(1)\n")
    worker = Worker(region)
    worker.assign_node(make_node())
    with pytest.raises(RuntimeError, match="recorded"):
        worker.upload_files("~/job")
    d, = made
    assert (d.source_path_list, d.source_path_to_cut) == ([str(isolated_env / "job" / "job.py")], str(isolated_env))


@pytest.mark.xdist_group("worker-ports")  # the worker peer binds the fixed loopback port 80
# (names that start with "." are hidden, never listed)
@pytest.mark.parametrize("name", ["x\\..\\..\\..\\.bashrc", "x:..:..:..:etc:cron.d:job"])
def test_an_upload_holding_a_name_that_leaves_the_upload_folder_sends_nothing(region, tmp_path, monkeypatch, name):
    """A folder from another platform's archive: the upload is refused naming the file before any of it is sent."""
    from coredef_values import set_constant
    from peers.worker_nodes import make_node as node_of_peer, settle, worker_peer_on_80
    set_constant(monkeypatch, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    code = tmp_path / "job"
    code.mkdir()
    (code / "job.py").write_text("print(1)")
    (code / name).write_text("evil")
    with worker_peer_on_80(tmp_path / "worker-root") as peer:
        worker = Worker(region)
        worker.assign_node(node_of_peer())
        with pytest.raises(ValueError) as caught:
            worker.upload_files(str(code))
        assert repr(str(code / name)) in str(caught.value)
        settle()
        # the process taken for the transfer is ended; no listing, no upload, no chunk, no file
        assert {m.name for m in peer.requests()} <= {"CreateProcess", "KillProcess"}
        assert [m for m in peer.messages if m.footer and "NODE_PATH" in m.footer] == []
        assert [f for _, _, files in os.walk(peer.root) for f in files] == []


@pytest.mark.xdist_group("worker-ports")  # the worker peer binds the fixed loopback port 80
@pytest.mark.parametrize("given", [".", "{code}/.", "{code}/sub/.."])
def test_an_upload_of_a_folder_written_with_dot_parts_sends_its_files(region, tmp_path, monkeypatch, given):
    """The "." or ".." is in the folder the user named, not in a file's name (Worker.upload_files
    and Region.run_task of the current folder): its files are uploaded."""
    from coredef_values import set_constant
    from peers.worker_nodes import make_node as node_of_peer, settle, worker_peer_on_80
    set_constant(monkeypatch, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    code = tmp_path / "job"
    (code / "sub").mkdir(parents=True)
    (code / "job.py").write_text("print(1)")
    monkeypatch.chdir(code)
    with worker_peer_on_80(tmp_path / "worker-root") as peer:
        worker = Worker(region)
        worker.assign_node(node_of_peer())
        folder = worker.upload_files(given.format(code=code))
        settle()
        assert peer.sends_settled() and os.path.isfile(peer.local_path(os.path.join(folder, "job.py")))
        from tarvenacore.basekinds import CoreDef
        upload = CoreDef.UPLOAD_FOLDER_IN_NODE
        assert (posixpath.normpath(folder) + "/").startswith(upload.rstrip("/") + "/")  # never beside it
