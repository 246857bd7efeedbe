"""The connection provider of a cluster region, against the console peer."""
import pytest

from linkstore_helpers import make_node
from peers.console import API, add_external_service
from tarvenacore.api_base import PostgresqlConnConf, S3ConnConf
from tarvenacore.linkstore import DefinedConnectionType, K8sDefinedConnectionProvider
from tarvenacore.skyatlas import (ExperimentConnection, ModelsConnection, NodeState, ObservabilityConnection,
                                  WorkflowsConnection)

SERVICES = API + "externalservice/externalservices/"
CONNECTIONS = API + "conn/connection/"


@pytest.fixture
def provider(k8s_region, nodes, core):
    return K8sDefinedConnectionProvider(k8s_region)


def console_calls(peer):
    return [(r.method, r.path) for r in peer.requests if not r.path.startswith(API + "auth/")]


@pytest.fixture
def full(peer, provider, nodes):
    """Four nodes (A not ready, B ready, C not ready, D ready), one service of each kind
    and one saved connection."""
    region = provider.region
    nodes.nodes = [make_node(region, "A", ready=False), make_node(region, "B"),
                   make_node(region, "C", ready=False, state=NodeState.TERMINATED), make_node(region, "D")]
    add_external_service(peer, "AIRFLOW", "K", "etl", "https://airflow.example", git_key="g")
    add_external_service(peer, "MLFLOW", "ml-key", "tracking")
    add_external_service(peer, "GRAFANA", "gr-key", "dash")
    uuid, res = provider.create("pg", PostgresqlConnConf(), tree_path="sales")
    assert res.success
    return uuid


def test_full_listing_in_section_order(provider, full, peer):
    before = len(console_calls(peer))
    conns = provider.get_conn_list()
    assert [c.uuid for c in conns[:4]] == ["node-B", "node-D", "node-A", "node-C"]
    assert type(conns[4]) is ModelsConnection
    wf, ex, ob = conns[5:8]
    assert (type(wf), wf.key, wf.workflow_svc_key, wf.url) == \
        (WorkflowsConnection, "Workflow Services/etl", "K", "https://airflow.example")
    assert (type(ex), ex.key, ex.experiment_svc_key) == (ExperimentConnection, "Experiment Services/tracking", "ml-key")
    assert (type(ob), ob.key, ob.observability_svc_key) == (ObservabilityConnection, "Observability Services/dash",
                                                            "gr-key")
    assert [(c.uuid, c.key) for c in conns[8:]] == [(full, "Connections/sales/pg")]
    assert console_calls(peer)[before:] == [("GET", SERVICES)] * 3 + [("GET", CONNECTIONS)]


@pytest.mark.parametrize("kind, count, calls", [
    (DefinedConnectionType.WN_FILE, 4, 0), (DefinedConnectionType.MODEL, 1, 0),
    (DefinedConnectionType.WORKFLOW, 1, 1), (DefinedConnectionType.EXPERIMENT, 1, 1),
    (DefinedConnectionType.OBSERVABILITY, 1, 1), (DefinedConnectionType.DATA_CONNECTION, 1, 1), (4, 0, 0),
])
def test_one_kind_runs_one_section(provider, full, peer, kind, count, calls):
    before = len(console_calls(peer))
    assert len(provider.get_conn_list(linkstore_type=kind)) == count
    assert len(console_calls(peer)) - before == calls


def test_no_nodes_and_an_unreachable_console(provider, peer, nodes):
    assert provider.get_conn_list(DefinedConnectionType.WN_FILE) == []
    assert console_calls(peer) == []
    peer.stop()
    [models] = provider.get_conn_list(DefinedConnectionType.MODEL)
    assert type(models) is ModelsConnection


def test_failed_listings_leave_their_sections_empty(provider, full, peer):
    peer.script("GET", SERVICES, status=500, body={"msg": "down"})
    peer.script("GET", CONNECTIONS, status=403, body={"msg": "no"})
    conns = provider.get_conn_list()
    assert [type(c).__name__ for c in conns[5:]] == ["ExperimentConnection", "ObservabilityConnection"]


def test_services_without_an_address_are_skipped_with_a_warning(provider, peer, core_log):
    add_external_service(peer, "GRAFANA", "g1", "no-url", url=None)
    add_external_service(peer, "GRAFANA", "g2", "empty-url", url="")
    add_external_service(peer, "GRAFANA", "g3", "ok")
    conns = provider.get_conn_list(DefinedConnectionType.OBSERVABILITY)
    assert [c.observability_svc_key for c in conns] == ["g3"]
    assert [m for lvl, m, _ in core_log.entries if lvl == "WARNING"] == [
        "Skipped observability service no-url: it has no address",
        "Skipped observability service empty-url: it has no address"]


def test_a_service_entry_without_its_key_is_a_clear_error(provider, peer):
    peer.external_services.append({"service_type": "AIRFLOW", "name": "x", "url": "https://x"})
    with pytest.raises(KeyError, match="key"):
        provider.get_conn_list(DefinedConnectionType.WORKFLOW)


def test_changes_go_to_the_console(provider, peer):
    uuid, res = provider.create("s3", S3ConnConf())
    assert res.success
    sent = [r for r in peer.requests if r.path == CONNECTIONS and r.method == "POST"][-1]
    assert sent.form["can_write"] == "True" and "tree_path" not in sent.form
    assert provider.update(uuid, "s3b", S3ConnConf(), tree_path="t", can_write=False).success
    assert peer.connections[uuid]["name"] == "s3b" and peer.connections[uuid]["can_write"] is False
    conn, res = provider.get_conn(uuid)
    assert res.success and conn.key == "Connections/t/s3b"
    assert provider.delete_conn(uuid).success and uuid not in peer.connections
    conn, res = provider.get_conn(uuid)
    assert conn is None and res.error and res.msg.startswith("Could not get defined connection.")
    assert provider.delete_conn(uuid).error
    with pytest.raises(AssertionError, match="conn_uuid must be provided to update"):
        provider.update("", "n", S3ConnConf())
    assert provider.conn_reader_writer.basesettings.linkstore_confs.linkstore_conf_list == []


@pytest.mark.parametrize("uuid", [".", "..", "x/..", "x?all=1"])
def test_a_uuid_never_addresses_the_whole_collection(provider, peer, uuid):
    uuid_kept, _ = provider.create("s3", S3ConnConf())
    before = len(peer.requests)
    for call in (lambda: provider.delete_conn(uuid), lambda: provider.get_conn(uuid),
                 lambda: provider.update(uuid, "n", S3ConnConf())):
        with pytest.raises(ValueError, match="one plain path segment"):
            call()
    assert len(peer.requests) == before and uuid_kept in peer.connections
