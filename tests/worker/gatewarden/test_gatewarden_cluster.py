"""End to end in a cluster region: the console peer launches and lists the
worker, whose websocket connections reach the worker peer through the
cluster's front door on 127.0.0.1:80; a worker is launched and waited for,
processes are created (pooled and not), used, held, and killed, files go up
and down, logs are read, and the worker is terminated."""
import secrets

import pytest

from peers.console import API
from peers.front_door import FrontDoor
from peers.worker import WorkerPeer, process_table
from peers.worker_nodes import bind_or_skip, release_pool, settle
from tarvenacore.api_def import PingRequest
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.gatewarden import WebsClientManager, gatewarden_glbl as api
from tarvenacore.helmline import K8sResponseConverter
from tarvenacore.skyatlas import CloudInstanceConfig, InstanceTemplate, K8sRegion, NodeState

# The worker peer binds the fixed loopback ports 80 and 443: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")

SIZE = {"name": "small", "cpu_cores": 2, "memory_gb": "4", "gpus": 0, "default": True}
IMAGE = {"url": "registry.example/worker:1.4", "version": "1.4", "min_app_version": "1.0",
         "rec_app_version": "1.2", "order": 5}
PODS = API + "workernode/workernode/"


@pytest.fixture
def cluster(console, fast, tmp_path):
    worker = WorkerPeer(root=str(tmp_path / "worker-root"), port=0).start()
    try:
        front = bind_or_skip(lambda: FrontDoor(console.port, worker.port),
                             "the end-to-end run in a cluster region needs its front door on 127.0.0.1:80")
    except BaseException:
        worker.stop()
        raise
    email = f"ann-{secrets.token_hex(3)}@corp.example"
    console.add_user(email, "Pa55-w0rd!secret", username="ann")
    console.worker_types.append(dict(SIZE))
    console.worker_templates.append(dict(IMAGE))

    @console.route("GET", PODS)
    def pods(peer, req):  # a launched pod is running by the time it is listed
        for pod in peer.workers:
            if pod["state"] == "PENDING":
                pod["state"] = "RUNNING"
        return 200, peer.workers

    conf = K8sConfig(host_url="http://127.0.0.1", email=email, refresh_token=console.issue_refresh_token(email))
    region = K8sRegion(conf, name="blue")
    api.cloud_manager._node_manager_hashset.pop(region.hash_key, None)  # an earlier test's console login
    try:
        yield region, console, worker
        release_pool()
        assert sorted(process_table(worker)) == [0], "worker processes left that nobody owns"
    finally:
        front.close()
        worker.stop()


def size_def():
    return K8sResponseConverter.convert_worker_node_type_dict_to_instance_type(dict(SIZE))


def test_worker_life_end_to_end(cluster, tmp_path):
    region, console, worker = cluster
    worker.log_text = "worker started\n"
    config = CloudInstanceConfig(instance_template=InstanceTemplate(IMAGE["url"], region))
    node, result = api.launch_node(region, size_def(), config, username="ann", wait_until_ready=True)
    assert result.success and result.msg == "Started new Worker"
    assert node.is_k8s and node.ready and node.state is NodeState.RUNNING
    iid = node.instance_id
    assert worker.connections[0].path == f"/wn/{iid}/w0/"

    fresh, fresh_id, result = api.create_process(node, pool=False)
    assert result.success and api.get_op_result(PingRequest(), socketline=fresh).success
    pooled, pooled_id, result = api.create_process(node)
    settle()
    assert result.success and len(api.cloud_manager.socketline_pool) == 1
    assert worker.connections[-1].path.startswith(f"/wn/{iid}/w")

    log, _, result = api.view_logs(node=node, process_id=fresh_id)
    assert log == "worker started\n"
    assert api.clone_logs(fresh) is None

    (tmp_path / "up").mkdir()
    (tmp_path / "up" / "data.csv").write_text("a,b\n1,2\n")
    api.upload_files([str(tmp_path / "up" / "data.csv")], "/work", str(tmp_path / "up"), node=node)
    (tmp_path / "down").mkdir()
    api.download_files(["/work/data.csv"], str(tmp_path / "down"), "/work", socketline=fresh)
    assert (tmp_path / "down" / "data.csv").read_text() == "a,b\n1,2\n"

    holder = WebsClientManager(node)
    held, result = holder.get_socketline()
    assert result.success and api.ping(socketline=held)[1].success
    holder.delete()

    assert api.restart_node_svc(node, "upgrade").success
    for pid in (fresh_id, pooled_id):
        assert api.kill_process(node, pid, kill_async=False).success
    settle()
    release_pool()
    assert sorted(process_table(worker)) == [0]

    result = api.terminate_node(region, None, iid, "done")
    assert result.success and console.workers[0]["state"] == "TERMINATING"
    assert console.stop_reasons[iid] == "done"


def test_worker_that_never_answers(cluster):
    region, console, worker = cluster
    worker.refuse_handshake = True
    config = CloudInstanceConfig(instance_template=InstanceTemplate(IMAGE["url"], region))
    node, result = api.launch_node(region, size_def(), config, username="ann", wait_until_ready=True)
    assert node is None and result.error and result.msg == "Could not start new Worker"
    iid = console.workers[0]["instance_id"]
    assert iid in result.details and console.workers[0]["state"] == "RUNNING"  # still there to be ended
    assert api.terminate_node(region, None, iid).success


def test_a_console_on_a_port_of_its_own_is_the_front_door_for_workers_too(console, tmp_path):
    """The console at http://127.0.0.1:<port>: its listed worker is reached through that port too."""
    from tarvenacore.helmline import K8sConsoleClient
    from tarvenacore.socketline import WebSocketClient
    worker = WorkerPeer(root=str(tmp_path / "worker-root"), port=0).start()
    front = FrontDoor(console.port, worker.port, port=0)
    try:
        host_url = f"http://127.0.0.1:{front.sock.getsockname()[1]}"
        email = f"ann-{secrets.token_hex(3)}@corp.example"
        console.add_user(email, "Pa55-w0rd!secret", username="ann")
        console.workers.append({"instance_id": "wn-9", "name": "Worker-9", "wn_type": dict(SIZE),
                                "state": "RUNNING", "container_image": IMAGE["url"]})
        conf = K8sConfig(host_url=host_url, email=email, refresh_token=console.issue_refresh_token(email))
        (node,), result = K8sConsoleClient(K8sRegion(conf, name="blue")).get_cloud_nodes()
        assert result.success
        client = WebSocketClient(node, 0, 5)
        assert client.api_get_op_result(PingRequest()).success
        assert worker.connections[0].path == "/wn/wn-9/w0/"
        assert worker.connections[0].headers["authorization"].startswith("Bearer ")
        client.disconnect()
    finally:
        front.close()
        worker.stop()
