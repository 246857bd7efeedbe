"""The handle itself: its text forms and identity, scoped use, loading and
its refusals, binding to another node, the local service probe, and kill
(by process id, and by identity for a handle without a process)."""
import types

import pytest

from peers.worker_nodes import make_node
from proc_helpers import SALES, SALES_PATH
from tarvenacore.api_base import WorkerFileConnConf
from tarvenacore.taskwarden import Process

pytestmark = pytest.mark.xdist_group("worker-ports")


def test_text_forms_of_a_handle_never_loaded(sdk_logs):
    node = make_node()
    proc = Process(node, None)
    assert str(proc) == f"-1,-1,False,,{node.name}"
    lines = repr(proc).split("\n")
    assert len(lines) == 5 and lines[3] == "conn_info: " and lines[4] == f"worker_name: {node.name}"
    assert proc.get_csv_header() == "proc_id,os_pid,alive,conn_info,worker_name"
    proc.sheetdesk.socketline = types.SimpleNamespace(process_id=0, os_pid=None)
    assert (proc.proc_id, proc.os_pid) == (-1, None) and str(proc).startswith("-1,None,False,")
    assert str(Process(None, None)).endswith("False,,")
    comma = Process(types.SimpleNamespace(name="a,b"), None)
    assert repr(comma) == str(comma) == "-1,-1,False,,a,b"
    assert "do not match" in sdk_logs.lines("warning")[-1]


def test_scope_and_release_of_a_handle_never_loaded(peer, sdk_logs):
    with Process(make_node(), None) as proc:
        assert isinstance(proc, Process)
    assert peer.messages == [] and sdk_logs.lines() == ["Process is already dead"]


def test_load_kill_and_the_worker_list(node, owner, peer, sdk_logs):
    proc = Process(node, owner)
    other = Process(node, owner)
    owner._Worker__proc_list.extend([proc, other])
    proc.load(dict(SALES))
    assert proc.alive and proc.proc_id > 0 and proc.os_pid == 40000 + proc.proc_id
    assert proc.conn_info == f"WORKER_FILE: {SALES_PATH}" and str(proc).split(",")[2:4] == ["True", proc.conn_info]
    assert proc.sheetdesk.sheetkit.sampling_settings.run_steps_only_on_cloud is True
    assert peer.requests("CreateProcess") and not peer.requests("Load")[0].request.get("pool")
    summary = [line for line in sdk_logs.lines("info") if line.startswith("Completed loading ")][0]
    lead, sampling, columns = summary.split("\n")
    assert lead == f"Completed loading WORKER_FILE: {SALES_PATH}" and sampling.startswith("Sampling: ")
    assert columns == "Columns: {'city': 'object', 'units': 'int64', 'price': 'float64'}"
    pid = proc.proc_id
    proc.kill()
    assert not proc.alive and owner.removed == [pid] and owner._Worker__proc_list == [other]
    assert sdk_logs.lines("info")[-1] == f"Killed worker process id: {pid} (OS pid: {40000 + pid})"
    proc.kill()
    assert sdk_logs.lines("info")[-1] == "Process is already dead" and owner.removed == [pid]


def test_kill_without_a_process_drops_only_this_handle(owner, sdk_logs):
    procs = [Process(None, owner) for _ in range(3)]
    owner._Worker__proc_list.extend(procs)
    procs[1].alive = True
    procs[1].kill()
    assert sdk_logs.lines("warning") == ["Could not kill worker process id: -1. Have missing params"]
    assert owner._Worker__proc_list == [procs[0], procs[2]] and owner.removed == []


def test_refused_kill_still_marks_dead(loaded, peer, owner, sdk_logs):
    from tarvenacore.gatewarden import gatewarden_glbl
    pid = loaded.proc_id
    assert gatewarden_glbl.kill_process(loaded.sheetdesk.node, pid, kill_async=False).success
    loaded.kill()
    assert sdk_logs.lines("warning")[-1] == f"Could not kill worker process id: {pid}. No process {pid}"
    assert not loaded.alive and owner.removed == [pid]


@pytest.mark.parametrize("conn, error, text", [
    (5, ValueError, "Wrong connection. Please provide a dict, json string or path to a json file, or a ConnConf instance"),
    ([SALES], ValueError, "Wrong connection. Please provide a dict, json string or path to a json file, or a ConnConf instance"),
    ("[1]", ValueError, "Wrong connection. Please provide a dict, json string or path to a json file, or a ConnConf instance"),
    ("null", ValueError, "Wrong connection. Please provide a dict, json string or path to a json file, or a ConnConf instance"),
    ('{"file_path": "x"}', ValueError, "Connection record has no conn_type"),
])
def test_load_refusals(node, peer, conn, error, text):
    proc = Process(node, None)
    with pytest.raises(error) as err:
        proc.load(conn)
    assert str(err.value) == text and not proc.alive and peer.messages == []


def test_load_without_a_node():
    with pytest.raises(ConnectionError, match=r"^load\(\) requires a Worker and no Worker defined. To load dataframes "
                                              r"locally use __init__\(\) e.g. VezuZeruvuva\(df=your_df_here\)$"):
        Process(None, None).load(5)


def test_failed_load_leaves_the_handle_dead(node, peer):
    peer.load_result = ("error", "No such file")
    record = WorkerFileConnConf(file_path=SALES_PATH)
    proc = Process(node, None)
    with pytest.raises(SystemError, match="^Couldn't load data. Error: .*No such file"):
        proc.load(record)
    assert not proc.alive
    from tarvenacore import taskwarden
    assert proc not in taskwarden._heartbeats  # no heartbeat
    from tarvenacore.gatewarden import gatewarden_glbl
    gatewarden_glbl.kill_process(node, proc.sheetdesk.socketline.process_id, kill_async=False)


def test_worker_dying_between_steps(loaded, peer):
    loaded.delete_columns(["price"])
    peer.fault("close")
    with pytest.raises(SystemError, match="^Error occurred while running step: Could not run RunSteps API"):
        loaded.rename_column("city", "town")
    assert [s.step_type.value for s in loaded.sheetdesk.sheetkit.step_list] == ["LOAD", "DELETE_COLUMNS"]
    loaded.rename_column("city", "town")  # the next exchange reaches it again
    assert list(loaded.get_df_copy().columns) == ["town", "units"]


def test_connect_to_existing_node_drops_the_worksheet(loaded):
    first = loaded.sheetdesk
    other = make_node()
    loaded.connect_to_existing_node(other)
    assert loaded.sheetdesk is not first and loaded.sheetdesk.node is other
    assert loaded.sheetdesk.sheetkit.step_list == [] and loaded.sheetdesk.socketline is None and loaded.alive
    loaded.sheetdesk = first  # so the fixture kills the process


def test_local_service_probe(fast):
    assert Process.is_local_tarvena_svc_active() is False


def test_what_load_hands_the_worksheet_manager(sdk_logs):
    from tarvenacore.basekinds import OPResult, TRVEng
    proc = Process(make_node(), None)
    calls = []

    def manager_load(**kwargs):
        calls.append(kwargs)
        proc.sheetdesk.df_meta = 5  # metadata that cannot be searched for a key
        return OPResult(success=True)

    proc.sheetdesk.load = manager_load
    record = WorkerFileConnConf(file_path=SALES_PATH, sample_size=0)
    proc.load(record)
    try:
        assert list(calls[0]) == ["conn_conf", "node_eng_conf", "encoding", "estimated_row_count", "pool"]
        assert calls[0]["conn_conf"] is record and calls[0]["node_eng_conf"].eng_type == TRVEng.AUTO
        assert (calls[0]["encoding"], calls[0]["estimated_row_count"], calls[0]["pool"]) == ("utf-8", 0, False)
        assert record.sample_size_app == 0 and proc.alive
        assert sdk_logs.lines("warning") == ["Could not parse metadata after load"]
        assert sdk_logs.records[-1].exc_info is not None
        proc.sheetdesk.load = lambda **kwargs: OPResult(error=True, msg="M")
        with pytest.raises(SystemError, match="^Couldn't load data. Error: M None$"):
            proc._load_from_node(record)
        with pytest.raises(TypeError, match="Argument 'encoding' has incorrect type"):
            proc._load_from_node(record, encoding=1)
    finally:
        proc.kill()


def test_in_memory_load_needs_no_worker_process(sdk_logs):
    import pandas as pd
    from tarvenacore.api_base import InMemoryConnConf
    proc = Process(make_node(), None)
    record = InMemoryConnConf(df=pd.DataFrame({"a": [1]}))
    assert record.sheetkit_name is None  # derived by the record, not settable
    proc.load(record)
    assert proc.alive and proc.sheetdesk.socketline is None and proc.proc_id == -1
    proc.kill()
    assert sdk_logs.lines("warning")[-1] == "Could not kill worker process id: -1. Have missing params"


def test_asynchronous_kill(loaded, peer, owner, sdk_logs):
    from peers.worker_nodes import settle
    pid = loaded.proc_id
    loaded.kill(kill_async=True)
    assert sdk_logs.lines("info")[-1] == f"Killed worker process id: {pid} (OS pid: {40000 + pid})"
    assert not loaded.alive and owner.removed == [pid]
    settle()
    from peers.worker import process_table
    assert sorted(process_table(peer)) == [0]


def test_loading_the_module_loads_its_neighbours(run_py):
    out = run_py("""
        import sys
        import tarvenacore.taskwarden
        wanted = ["gatewarden", "skyatlas", "basekinds", "moverdesk", "helmline", "journaldesk", "servingline",
                  "steps", "socketline", "socketwire", "sheetkit", "sheetdesk", "api_base", "api_def", "util"]
        print([m for m in wanted if "tarvenacore." + m not in sys.modules])
        print("tarvenacore.recipebox" in sys.modules, "tarvenacore.labkeeper" in sys.modules)
    """).check().stdout.splitlines()
    assert out[:2] == ["[]", "False False"]


@pytest.mark.parametrize("killed_first", [False, True])
def test_a_handle_alive_at_exit_writes_no_logging_error(run_py, killed_first):
    out = run_py(f"""
        from tarvenacore.taskwarden import Process
        proc = Process(None, None)
        if {killed_first}:
            proc.kill()
        print("made")
    """).check()
    assert out.stdout.strip().endswith("made")
    assert "Logging error" not in out.stderr and "Traceback" not in out.stderr, out.stderr
