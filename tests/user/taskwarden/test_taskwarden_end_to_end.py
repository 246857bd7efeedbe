"""End to end: a worker launched through the API manager against the console
peer, its processes reached through the cluster's front door on
127.0.0.1:80 at the worker peer; a CSV file on the worker is loaded into a
process, every step builder runs there on real frames, the handle waits,
takes the frame, shows its head, saves, and is killed. No login secret
shows in any log line."""
import json
import logging
import secrets

import pytest

from peers.console import API, console  # noqa: F401  (fixture)
from peers.front_door import FrontDoor
from peers.worker import WorkerPeer, process_table
from peers.worker_nodes import bind_or_skip, release_pool
from proc_helpers import SALES, SALES_CSV, SALES_PATH, RecordingWorker, store
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.gatewarden import gatewarden_glbl as api
from tarvenacore.helmline import K8sResponseConverter
from tarvenacore.skyatlas import CloudInstanceConfig, InstanceTemplate, K8sRegion
from tarvenacore.taskwarden import Process
from coredef_values import set_constant

pytestmark = pytest.mark.xdist_group("worker-ports")

SIZE = {"name": "small", "cpu_cores": 2, "memory_gb": "4", "gpus": 0, "default": True}
IMAGE = {"url": "registry.example/worker:1.4", "version": "1.4", "min_app_version": "1.0",
         "rec_app_version": "1.2", "order": 5}
PODS = API + "workernode/workernode/"
PASSWORD = "Pa55-w0rd!secret"


def scale(df):
    df["units"] = df["units"] * 2
    return df


@pytest.fixture
def cluster(console, fast, tmp_path, monkeypatch):
    set_constant(monkeypatch, "LAUNCHING_NODE_INITIAL_SLEEP_SEC", 0)
    set_constant(monkeypatch, "LAUNCHING_NODE_PING_SLEEP_SEC", 0.01)
    set_constant(monkeypatch, "LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 4)
    set_constant(monkeypatch, "LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 3)
    worker = WorkerPeer(root=str(tmp_path / "worker-root"), port=0).start()
    try:
        front = bind_or_skip(lambda: FrontDoor(console.port, worker.port),
                             "the end-to-end run needs the cluster's front door on 127.0.0.1:80")
    except BaseException:
        worker.stop()
        raise
    email = f"ann-{secrets.token_hex(3)}@corp.example"
    console.add_user(email, PASSWORD, username="ann")
    console.worker_types.append(dict(SIZE))
    console.worker_templates.append(dict(IMAGE))

    @console.route("GET", PODS)
    def pods(peer, req):  # a launched pod is running by the time it is listed
        for pod in peer.workers:
            if pod["state"] == "PENDING":
                pod["state"] = "RUNNING"
        return 200, peer.workers

    refresh_token = console.issue_refresh_token(email)
    conf = K8sConfig(host_url="http://127.0.0.1", email=email, refresh_token=refresh_token)
    region = K8sRegion(conf, name="blue")
    api.cloud_manager._node_manager_hashset.pop(region.hash_key, None)
    config = CloudInstanceConfig(instance_template=InstanceTemplate(IMAGE["url"], region))
    size = K8sResponseConverter.convert_worker_node_type_dict_to_instance_type(dict(SIZE))
    node, result = api.launch_node(region, size, config, username="ann", wait_until_ready=True)
    assert result.success and node.ready
    store(worker, SALES_PATH, SALES_CSV)
    store(worker, "/home/ubuntu/data/cities.csv", "name,country\nOslo,NO\nBergen,NO\n")
    store(worker, "/home/ubuntu/data/days.csv", "day,units\n2024-01-01,1\n2024-01-01,2\n2024-01-02,5\n")
    try:
        yield node, worker, refresh_token
        release_pool()
        assert sorted(process_table(worker)) == [0], "worker processes left that nobody killed"
    finally:
        front.close()
        worker.stop()


@pytest.fixture
def every_log(capture_logs):
    return [capture_logs(name) for name in ("tarvena.core.sdk", "tarvena.core", "")]


def test_a_process_end_to_end(cluster, tmp_path, monkeypatch, capsys, every_log):
    node, worker, refresh_token = cluster
    owner = RecordingWorker()
    proc = Process(node, owner)
    owner._Worker__proc_list.append(proc)
    proc.load(json.dumps(SALES))
    try:
        run_the_steps(proc, node, worker, owner, tmp_path, monkeypatch, capsys)
    finally:
        proc.kill()
    text = "\n".join(logging.Formatter().format(r) for c in every_log for r in c.records
                     if not r.name.startswith("websockets"))
    assert "Completed loading WORKER_FILE: /home/ubuntu/data/sales.csv" in text
    assert refresh_token not in text and PASSWORD not in text and "eyJ" not in text


def run_the_steps(proc, node, worker, owner, tmp_path, monkeypatch, capsys):
    pid = proc.proc_id
    assert proc.alive and pid > 0 and proc.worker_name == node.name
    assert worker.connections[-1].path == f"/wn/{node.instance_id}/w{pid}/"

    (tmp_path / "snippets").mkdir()
    (tmp_path / "snippets" / "bump.py").write_text("def bump(df, by=0):\n    df['units'] = df['units'] + int(by)\n"
                                                  "    return df\n")
    monkeypatch.chdir(tmp_path)
    proc.rename_columns({"price": "unit_price"})
    proc.rename_column("unit_price", "price")
    proc.change_column_type("units", "Integer")
    proc.update_values("city", "Tromso", "Tromsø")
    proc.handle_missing("custom", ["price"], "0")
    proc.run_formula("revenue", "col[units] * col[price]")
    proc.run_custom_code(scale)
    proc.run_snippet("bump", by=1)
    proc.run_custom_sql("SELECT * FROM sales WHERE units > 3", "sales")
    proc.join(dict(SALES, file_path="/home/ubuntu/data/cities.csv"), "city", "name")
    proc.categorical_map("city", "code")
    proc.one_hot("country", "c_")
    proc.split_column("city", "s")
    proc.sort_column(["revenue"], [False])
    proc.filter("col[revenue] > 20")
    proc.delete_columns(["name", "city_1", "city_2"])
    proc.group_by_column(["city"], {"revenue": ["sum"], "units": ["max"]})
    kinds = [s.step_type.value for s in proc.sheetdesk.sheetkit.step_list]
    assert len(kinds) == 18 and kinds[0] == "LOAD"

    proc.wait_until_done(timeout_min=1)
    assert [s.step_type.value for s in proc.sheetdesk.sheetkit.step_list] == kinds[1:]  # the worker's list
    df = proc.get_df_copy(timeout_min=1)
    assert df is proc.sheetdesk.sheetkit.df
    assert list(df.columns) == ["city", "revenue_sum", "units_max"]
    capsys.readouterr()
    proc.show_head()
    assert capsys.readouterr().out == str(df.head()) + "\n"

    proc.save(dict(SALES, file_path="/home/ubuntu/out/summary.csv"), timeout_min=1)
    with open(worker.local_path("/home/ubuntu/out/summary.csv")) as f:
        assert f.read().splitlines()[0] == "city,revenue_sum,units_max"

    proc.kill()
    assert not proc.alive and owner.removed == [pid] and owner._Worker__proc_list == []
    assert sorted(process_table(worker)) == [0]

    with Process(node, owner) as days:  # the time series builder, on a process of its own
        days.load(dict(SALES, file_path="/home/ubuntu/data/days.csv"))
        days.change_column_type("day", "DateTime")
        days.time_sample("day", "units", "sum", "D")
        assert days.get_df_copy(timeout_min=1)["units"].tolist() == [3, 5]
    assert sorted(process_table(worker)) == [0]



def test_worksheet_saved_after_a_run(cluster, tmp_path):
    """The handle writes its worksheet to a local file; the same worksheet
    goes to a worker path through the handle's worksheet manager (the
    handle's own save names a local file only)."""
    from tarvenacore.api_base import WorkerFileConnConf
    node, worker, _ = cluster
    with Process(node, None) as proc:
        proc.load(dict(SALES))
        proc.delete_columns(["price"])
        proc.save_sheetkit(str(tmp_path / "sales.trv"))
        proc.save_sheetkit(str(tmp_path / "sheets" / "sales.trv"), "RANDOM", 2)
        result = proc.sheetdesk.save_sheetkit(WorkerFileConnConf(file_path="/home/ubuntu/sheets/sales.trv"))
        assert result.success, result.msgs
        entries = [e.activity_text for e in proc.sheetdesk.sheetkit.activity_log_list]
    assert (tmp_path / "sales.trv").is_file() and (tmp_path / "sheets" / "sales.trv").is_file()
    assert any(text.startswith("Saving to sales.trv") for text in entries)
    assert worker.sends_settled()
    with open(worker.local_path("/home/ubuntu/sheets/sales.trv"), "rb") as f:
        assert f.read()  # the worksheet file arrived on the worker
