"""End to end in an AWS region: the worker is launched on the EC2 emulator
(the moto server on 127.0.0.1) through the real AWS node manager, and its
processes are reached over mutual TLS on the worker peer at 127.0.0.1:443,
with the node's own root CA and app user certificate from its local folder.
The emulator's public DNS names lead nowhere, so the test points the node
record at 127.0.0.1 after the launch."""
import os

import pytest

from peers.worker import WorkerPeer, process_table
from peers.worker_nodes import bind_or_skip, release_pool, settle
from tarvenacore import hostforge
from tarvenacore.api_def import PingRequest
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.gatewarden import WebsClientManager, gatewarden_glbl as api
from tarvenacore.hostcargo import InstanceFilesManager
from tarvenacore.skyatlas import AWSCloudAuth, AWSRegion, CloudInstanceConfig, CloudInstances, InstanceTemplate
from peers.moto import moto_url  # noqa: F401  (fixture)
from peers.moto import reset as reset_moto

# The worker peer binds the fixed loopback ports 80 and 443: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")

REGION = AWSRegion("us-east-1", "US East (N. Virginia)", "use1")




@pytest.fixture
def aws(moto_url, monkeypatch, fast, tmp_path):
    reset_moto(moto_url)
    monkeypatch.setenv("AWS_ENDPOINT_URL", moto_url)
    monkeypatch.setattr(basesettings_glbl, "_proxy_enabled", False)
    manager = hostforge.AWSNodeManager(REGION, AWSCloudAuth(aws_access_key_id="testing",
                                                            aws_secret_access_key="testing"), "ann")
    api.cloud_manager._node_manager_hashset[REGION.hash_key] = manager
    worker = bind_or_skip(
        lambda: WorkerPeer(root=str(tmp_path / "worker-root"), port=443, tls=True, mutual=True).start(),
        "the end-to-end run in an AWS region needs the TLS worker peer on 127.0.0.1:443")
    try:
        yield manager, worker
        release_pool()
        assert sorted(process_table(worker)) == [0], "worker processes left that nobody owns"
    finally:
        worker.stop()


def launch(manager, worker, tmp_path, certificates=None):
    ec2 = manager._get_client()
    image = ec2.describe_images(Filters=[{"Name": "name", "Values": ["*ubuntu*"]}])["Images"][0]["ImageId"]
    config = CloudInstanceConfig(instance_template=InstanceTemplate(instance_template_id=image, region=REGION),
                                 disk_size=20, name="Worker-7")
    node, result = api.launch_node(REGION, CloudInstances.find("AWS", "t3.micro"), config, username="ann")
    assert result.success and node.is_aws_ami and node.port == 443
    key = tmp_path / "key.pem"
    key.write_text("-----BEGIN RSA PRIVATE KEY-----\nMIIawskey\n-----END RSA PRIVATE KEY-----\n")
    files = certificates or worker.client_files
    InstanceFilesManager().save_certificates(node.uuid, files["srv_rootCA_pem"], files["app_user_pem"], str(key))
    node.dns_address = "127.0.0.1"
    return node


def test_worker_over_mutual_tls_end_to_end(aws, tmp_path):
    manager, worker = aws
    node = launch(manager, worker, tmp_path)
    secs, result = api.ping(node, 0)
    assert result.success and worker.connections[0].tls_version == "TLSv1.2"
    assert worker.connections[0].client_cert is not None

    fresh, fresh_id, result = api.create_process(node, pool=False)
    assert result.success and api.get_op_result(PingRequest(), socketline=fresh).success
    pooled, pooled_id, result = api.create_process(node)
    assert result.success
    (tmp_path / "up").mkdir()
    (tmp_path / "up" / "m.json").write_text('{"k": 1}')
    api.upload_files([str(tmp_path / "up")], "/models", str(tmp_path), True, node=node)
    (tmp_path / "down").mkdir()
    api.download_files(["/models/up/m.json"], str(tmp_path / "down"), "/models/up", node=node)
    assert (tmp_path / "down" / "m.json").read_text() == '{"k": 1}'
    assert api.replicate_node(node, node).success
    holder = WebsClientManager(node)
    assert holder.get_socketline()[1].success
    holder.delete()
    for pid in (fresh_id, pooled_id):
        assert api.kill_process(node, pid, kill_async=False).success
    settle()
    release_pool()

    folder = InstanceFilesManager().get_instance_dir(node.uuid)
    assert os.path.isdir(folder)
    result = api.terminate_node(REGION, None, node.instance_id)
    assert result.success and not os.path.exists(folder)
    state = manager._get_client().describe_instances()["Reservations"][0]["Instances"][0]["State"]["Name"]
    assert state in ("shutting-down", "terminated")


def test_worker_refusing_our_certificate(aws, tmp_path):
    manager, worker = aws
    stranger = WorkerPeer(port=0, tls=True)
    stranger._ssl_context()  # a certificate chain the worker does not trust
    node = launch(manager, worker, tmp_path, certificates={"srv_rootCA_pem": worker.client_files["srv_rootCA_pem"],
                                                          "app_user_pem": stranger.client_files["app_user_pem"]})
    secs, result = api.ping(node, 0)
    assert secs is None and result.error
    client, pid, result = api.create_process(node, pool=False)
    assert (client, pid, result.error) == (None, None, True)
    assert worker.requests() == []
