"""DefinedConnection and its kinds: fields, kind tests, tree keys, worker-file
connections of nodes, the saved record and the stable service identifiers."""
import hashlib
import uuid

import pytest

from tarvenacore.api_base import S3ConnConf, WorkerFileConnConf
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.conf_model import DefinedConnectionConfiguration, DefinedConnectionConfigurations
from tarvenacore.skyatlas import (AWSCloudNode, CloudInstances, CloudRegions, DefinedConnection,
                                  ExperimentConnection, K8sRegion, LocalFileConnection, LocalRegion,
                                  ModelsConnection, NodeState, ObservabilityConnection, WorkerFileConnection,
                                  WorkflowsConnection)

KIND_TESTS = ["is_model_connection", "is_workflow_connection", "is_experiment_connection",
              "is_observability_connection", "is_worker_node", "is_local_files"]
BASE_FIELDS = ["uuid", "conn_conf", "key", "region", "node_instance_id", "can_write", "editable", "ready",
               "owner_email"]


@pytest.fixture
def node(aws_region):
    return AWSCloudNode(region=aws_region, instance_id="i-0abc", instance_type_def=CloudInstances.find("AWS", "t3.micro"),
                        uuid="node-uuid-1", name="Worker-3", dns_address="ec2-1.example.com", state=NodeState.PENDING)


def md5_uuid_text(text):
    return str(uuid.UUID(hashlib.md5(text.encode("utf-8")).hexdigest()))


def test_plain_connection_defaults(aws_region):
    c = DefinedConnection("u-1", "Sales/Orders", aws_region)
    assert list(vars(c)) == BASE_FIELDS
    assert vars(c) == {"uuid": "u-1", "conn_conf": None, "key": "Sales/Orders", "region": aws_region,
                       "node_instance_id": None, "can_write": True, "editable": False, "ready": True,
                       "owner_email": "?@?.?"}
    assert not c.has_conn_conf
    assert not any(getattr(c, t) for t in KIND_TESTS)
    assert c.friendly_desc == aws_region.long_name + " / Sales/Orders"


@pytest.mark.parametrize("key, name, tree_path", [
    ("a/b/c", "c", "a/b/"),
    ("Local Files", "Local Files", None),
    ("", "", None),
    ("a/b/", "", "a/b/"),
    ("/x", "x", "/"),
    ("Workflow Services/S", "S", "Workflow Services/"),
])
def test_name_and_tree_path(aws_region, key, name, tree_path):
    c = DefinedConnection("u", key, aws_region)
    assert (c.name, c.tree_path) == (name, tree_path)


def test_each_kind_answers_its_own_test_only(aws_region, k8s_region, node):
    kinds = {
        "is_local_files": LocalFileConnection(None),
        "is_worker_node": DefinedConnection.from_node(node),
        "is_model_connection": ModelsConnection(k8s_region),
        "is_workflow_connection": WorkflowsConnection(k8s_region, "Workflow Services/A", "wk", "http://a"),
        "is_experiment_connection": ExperimentConnection(k8s_region, "Experiment Services/A", "ek", "http://b"),
        "is_observability_connection": ObservabilityConnection(k8s_region, "Observability Services/A", "ok", "http://c"),
    }
    for own_test, conn in kinds.items():
        assert {t: getattr(conn, t) for t in KIND_TESTS} == {t: t == own_test for t in KIND_TESTS}
        assert isinstance(conn, DefinedConnection)


def test_local_files_connection():
    conf = S3ConnConf(s3_bucket="b")
    a, b = LocalFileConnection(conf), LocalFileConnection(conn_conf=None)
    for c in (a, b):
        assert c.uuid == "11111111-1111-1111-1111-111111111111"
        assert (c.key, c.name, c.tree_path) == ("Local Files", "Local Files", None)
        assert (c.can_write, c.editable, c.ready, c.owner_email) == (True, False, True, "?@?.?")
        assert isinstance(c.region, LocalRegion)
        assert c.friendly_desc == c.region.long_name + " / Local Files"
    assert a.conn_conf is conf and a.has_conn_conf and not b.has_conn_conf
    assert a.region is not b.region  # a new local region each time


def test_worker_files_connection_of_a_node(node):
    node.ready = True
    c = DefinedConnection.from_node(node)
    assert type(c) is WorkerFileConnection
    assert (c.uuid, c.key, c.region, c.node_instance_id) == ("node-uuid-1", "Worker-3 Files", node.region, "i-0abc")
    assert (c.can_write, c.editable, c.ready, c.owner_email) == (True, False, True, "?@?.?")
    assert type(c.conn_conf) is WorkerFileConnConf and c.has_conn_conf
    node.name = "renamed"
    assert c.key == "Worker-3 Files"  # fixed at construction


@pytest.mark.parametrize("state, key", [
    (NodeState.PENDING, "Worker-3 - Pending"),
    (NodeState.SHUTTING_DOWN, "Worker-3 - Shutting Down"),
    (NodeState.CAPACITY_NOT_AVAILABLE, "Worker-3 - Provisioning"),
])
def test_worker_files_key_of_a_node_that_is_not_ready(node, state, key):
    node.state = state
    c = WorkerFileConnection(WorkerFileConnConf(), node)
    assert (c.key, c.ready) == (key, False)


def test_required_region_node_and_instance_id(aws_region, node):
    with pytest.raises(AssertionError, match=r"^You must provide region for DefinedConnection$"):
        DefinedConnection("u", "k", None)
    with pytest.raises(AssertionError, match=r"^Node can not be None for a WorkerFileConnection$"):
        WorkerFileConnection(WorkerFileConnConf(), None)
    node.instance_id = None
    with pytest.raises(AssertionError, match=r"^Worker Node Connections must have node_instance_id$"):
        DefinedConnection.from_node(node)
    assert DefinedConnection("u", "k", aws_region, node_instance_id=None).node_instance_id is None


@pytest.mark.parametrize("kwargs, arg, got", [
    ({"uuid": uuid.uuid4()}, "uuid", "UUID"),
    ({"uuid": 7}, "uuid", "int"),
    ({"key": 7}, "key", "int"),
    ({"key": None}, "key", "NoneType"),
    ({"node_instance_id": 5}, "node_instance_id", "int"),
    ({"owner_email": None}, "owner_email", "NoneType"),
])
def test_text_arguments_are_checked(aws_region, kwargs, arg, got):
    args = {"uuid": "u", "key": "k", "region": aws_region, **kwargs}
    with pytest.raises(TypeError, match=rf"^Argument '{arg}' has incorrect type \(expected str, got {got}\)$"):
        DefinedConnection(**args)


def test_saved_record_round_trip(aws_region):
    conf = S3ConnConf(s3_bucket="sales", aws_region="eu-central-1", file_path="orders/")
    original = DefinedConnection(uuid="c-42", key="Sales/Orders", region=aws_region, conn_conf=conf,
                                 node_instance_id="i-9", can_write=False, editable=False, ready=False,
                                 owner_email="ann@corp.example")
    record = original.to_linkstore_conf()
    assert type(record) is DefinedConnectionConfiguration
    assert (record.uuid, record.conn_conf, record.key, record.cloud, record.region_name, record.can_write,
            record.owner_email) == ("c-42", conf, "Sales/Orders", "AWS", "eu-central-1", False, "ann@corp.example")

    # through the stored text form of the settings file and back
    stored = DefinedConnectionConfigurations([record]).to_base64_str()
    read_back = DefinedConnectionConfigurations.from_base64_str(stored).linkstore_conf_list[0]
    rebuilt = DefinedConnection.from_linkstore_conf(read_back)
    assert type(rebuilt) is DefinedConnection
    assert (rebuilt.uuid, rebuilt.key, rebuilt.can_write, rebuilt.owner_email) == \
        ("c-42", "Sales/Orders", False, "ann@corp.example")
    assert (rebuilt.editable, rebuilt.ready, rebuilt.node_instance_id) == (True, True, None)
    assert rebuilt.region is CloudRegions.find("AWS", "eu-central-1")
    assert type(rebuilt.conn_conf) is S3ConnConf and vars(rebuilt.conn_conf) == vars(conf)

    # and once more: the rebuilt connection stores the same record
    again = DefinedConnection.from_linkstore_conf(rebuilt.to_linkstore_conf())
    assert vars(again) == vars(rebuilt)


def test_saved_record_needs_settings_and_a_known_region(aws_region, k8s_region):
    with pytest.raises(AssertionError) as err:
        DefinedConnection("u", "k", aws_region).to_linkstore_conf()
    assert str(err.value) == ""
    with pytest.raises(AssertionError):
        ModelsConnection(k8s_region).to_linkstore_conf()
    unknown = DefinedConnectionConfiguration(uuid="u", conn_conf=S3ConnConf(), key="k", cloud="AWS",
                                             region_name="mars-north-1", can_write=True, owner_email="?@?.?")
    with pytest.raises(SystemError):
        DefinedConnection.from_linkstore_conf(unknown)


@pytest.mark.parametrize("cls, svc_key, infix", [
    (WorkflowsConnection, "workflow_svc_key", "-workflow-"),
    (ExperimentConnection, "experiment_svc_key", "-experiment-"),
    (ObservabilityConnection, "observability_svc_key", "-observability-"),
])
def test_service_connections(k8s_region, cls, svc_key, infix):
    key = "Services/Main"
    c = cls(region=k8s_region, key=key, url="http://svc.example/x", **{svc_key: "svc-1"})
    expected = md5_uuid_text(k8s_region.hash_text + infix + key)
    assert c.uuid == expected == cls._create_uuid(k8s_region, key)
    assert c.uuid.replace("-", "") == hashlib.md5((k8s_region.hash_text + infix + key).encode()).hexdigest()
    assert list(vars(c)) == BASE_FIELDS + [svc_key, "url"]
    assert (getattr(c, svc_key), c.url, c.key, c.region) == ("svc-1", "http://svc.example/x", key, k8s_region)
    assert (c.conn_conf, c.node_instance_id, c.can_write, c.editable, c.ready, c.owner_email) == \
        (None, None, True, False, True, "?@?.?")
    assert (c.name, c.tree_path) == ("Main", "Services/")
    # the identifier depends on region and key only
    other = cls(k8s_region, key, "svc-2", "http://elsewhere")
    assert other.uuid == c.uuid
    assert cls(k8s_region, key + "2", "svc-1", "u").uuid != c.uuid


def test_models_connection_and_identifiers_across_kinds(k8s_region):
    m1, m2 = ModelsConnection(k8s_region), ModelsConnection(region=k8s_region)
    assert m1.uuid == m2.uuid == md5_uuid_text(k8s_region.hash_text + "-models") == ModelsConnection._create_uuid(k8s_region)
    assert (m1.key, m1.name, m1.tree_path, m1.has_conn_conf) == ("Models", "Models", None, False)
    elsewhere = K8sRegion(K8sConfig(host_url="https://other.example.com", username="ann"))
    assert ModelsConnection(elsewhere).uuid != m1.uuid
    key = "Shared/S"
    ids = {WorkflowsConnection(k8s_region, key, "k", "u").uuid, ExperimentConnection(k8s_region, key, "k", "u").uuid,
           ObservabilityConnection(k8s_region, key, "k", "u").uuid, m1.uuid}
    assert len(ids) == 4


def test_service_identifier_is_not_a_version_3_uuid(k8s_region):
    # the 13th digit is the digest's own: find a key whose digest has no '3' there
    key = next(f"k{i}" for i in range(100)
               if hashlib.md5((k8s_region.hash_text + "-workflow-" + f"k{i}").encode()).hexdigest()[12] != "3")
    ident = WorkflowsConnection._create_uuid(k8s_region, key)
    assert ident[14] == hashlib.md5((k8s_region.hash_text + "-workflow-" + key).encode()).hexdigest()[12]
    assert ident[14] != "3"


@pytest.mark.parametrize("cls", [WorkflowsConnection, ExperimentConnection, ObservabilityConnection])
def test_service_arguments_are_checked(k8s_region, cls):
    names = ["key", {WorkflowsConnection: "workflow_svc_key", ExperimentConnection: "experiment_svc_key",
                     ObservabilityConnection: "observability_svc_key"}[cls], "url"]
    good = ["Services/S", "svc", "http://x"]
    for i, name in enumerate(names):
        args = list(good)
        args[i] = 42
        with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got int\)$"):
            cls(k8s_region, *args)
    with pytest.raises(TypeError, match=r"^Argument 'key' has incorrect type"):
        cls._create_uuid(k8s_region, None)
    with pytest.raises(TypeError):
        cls._create_uuid(k8s_region)  # region and key
    with pytest.raises(AttributeError):
        cls(None, *good)  # no region, no identifier


def test_models_create_uuid_takes_the_region_alone(k8s_region):
    with pytest.raises(TypeError):
        ModelsConnection._create_uuid(k8s_region, "Models")
    with pytest.raises(AttributeError):
        ModelsConnection(None)
