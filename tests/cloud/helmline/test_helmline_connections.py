"""Data connections on the console and their conversion."""
import json

import pytest
import requests

from helm_helpers import EMAIL, api_calls, region_for
from peers.console import API
from tarvenacore.api_base import ConnConfClassFactory, LocalFileConnConf, S3ConnConf
from tarvenacore.basekinds import TRVConn
from tarvenacore.helmline import K8sResponseConverter
from tarvenacore.skyatlas import DefinedConnection

CONN = API + "conn/connection/"
convert = K8sResponseConverter.convert_conn_dict_to_defined_connection


def s3():
    return S3ConnConf(s3_bucket="sales", aws_region="eu-central-1", file_path="q1/")


def test_create_sends_the_form_and_returns_the_uuid(peer, client, capture_logs):
    logs = capture_logs("tarvena.core")
    conf = s3()
    uuid, res = client.create_connection(name="sales", conn_conf=conf, tree_path="team/sql")
    assert res.success and uuid in peer.connections
    call = api_calls(peer)[-1]
    assert (call.method, call.path) == ("POST", CONN)
    assert [k for k, _ in call.form_pairs] == ["name", "connection_type", "connection_configuration", "can_write",
                                              "tree_path"]
    assert call.form["connection_type"] == "S3" and call.form["can_write"] == "True"
    assert call.form["tree_path"] == "team/sql"
    assert json.loads(call.form["connection_configuration"]) == json.loads(json.dumps(vars(conf)))
    assert logs.lines("DEBUG")[-1] == "Creating connection sales"


@pytest.mark.parametrize("tree_path, can_write, fields", [
    (None, True, {"can_write": "True"}),
    ("", False, {"can_write": "False", "tree_path": ""}),
    (None, None, {}),
])
def test_optional_fields(peer, client, tree_path, can_write, fields):
    peer.script("POST", CONN, status=201, body={"uuid": "u"})
    client.create_connection("n", s3(), tree_path, can_write)
    client.update_connection("u", "n", s3(), tree_path, can_write)
    for call in api_calls(peer):
        got = {k: v for k, v in call.form_pairs if k in ("can_write", "tree_path")}
        assert got == fields
    assert "connection_type" not in api_calls(peer)[-1].form    # update never sends the kind


@pytest.mark.parametrize("body, uuid", [({"uuid": 42}, "42"), ({"id": "x"}, None), ({"uuid": "abc"}, "abc")])
def test_create_uuid_from_the_reply(peer, client, body, uuid):
    peer.script("POST", CONN, status=201, body=body)
    assert client.create_connection("n", s3(), None)[0] == uuid


def test_create_failure(peer, client, capture_logs):
    logs = capture_logs("tarvena.core")
    peer.script("POST", CONN, status=400, body={"msg": "Name taken", "details": "name"})
    uuid, res = client.create_connection("n", s3(), None)
    assert uuid is None and (res.msg, res.details) == ("Could not create connection\nName taken", "name")
    assert "Creating connection n" in logs.lines("DEBUG")


def test_update_get_and_delete_round(peer, client):
    uuid, _ = client.create_connection("sales", s3(), None)
    res = client.update_connection(conn_uuid=uuid, name="sales-2", conn_conf=S3ConnConf(s3_bucket="other"),
                                   tree_path="team")
    assert res.success and res.msg is None
    conn, res = client.get_connection_by_uuid(uuid)
    assert res.success and type(conn) is DefinedConnection
    assert (conn.uuid, conn.key, conn.conn_conf.s3_bucket, conn.conn_conf.uuid) == \
        (uuid, "Connections/team/sales-2", "other", uuid)
    assert client.delete_connection(uuid).success and peer.connections == {}
    conn, res = client.get_connection_by_uuid(uuid)
    assert conn is None and res.msg == "Could not get defined connection.\nConnection not found"
    res = client.delete_connection(uuid)
    assert res.msg == "Could not delete connection.\nConnection not found"
    res = client.update_connection(uuid, "x", s3(), None)
    assert res.msg == "Could not update connection\nConnection not found"
    assert [(c.method, c.path) for c in api_calls(peer)][1:] == [
        ("PUT", f"{CONN}{uuid}/"), ("GET", f"{CONN}{uuid}/"), ("DELETE", f"{CONN}{uuid}/"), ("GET", f"{CONN}{uuid}/"),
        ("DELETE", f"{CONN}{uuid}/"), ("PUT", f"{CONN}{uuid}/")]


@pytest.mark.parametrize("uuid", [".", "..", "a/../b", "a/b", "a?b", "a#b", "a%2Fb", "%2e%2e"])
@pytest.mark.parametrize("call", [
    lambda c, u: c.delete_connection(u),
    lambda c, u: c.get_connection_by_uuid(u),
    lambda c, u: c.update_connection(u, "n", s3(), None),
    lambda c, u: c.terminate_node(u),
])
def test_a_uuid_that_is_no_plain_path_segment_is_refused_before_sending(peer, client, call, uuid):
    """"." and ".." would address the whole collection once the address is normalised."""
    peer.connections["keep"] = {"uuid": "keep"}
    with pytest.raises(ValueError, match="must be one plain path segment"):
        call(client, uuid)
    assert api_calls(peer) == [] and "keep" in peer.connections


def test_a_plain_uuid_is_sent_as_one_segment(peer, client):
    peer.script("DELETE", CONN + "a~b_c-d.e/", status=204, body=b"")
    assert client.delete_connection("a~b_c-d.e").success


def test_empty_uuid_is_refused_before_sending(peer, client):
    with pytest.raises(AssertionError, match=r"^conn_uuid must be provided to update$"):
        client.update_connection("", "n", s3(), None)
    for call in (client.get_connection_by_uuid, client.delete_connection):
        with pytest.raises(ValueError, match=r"^conn_uuid must not be empty$"):
            call("")
    assert api_calls(peer) == []


@pytest.mark.parametrize("call, name, got", [
    (lambda c: c.create_connection(None, s3(), None), "name", "NoneType"),
    (lambda c: c.create_connection("n", s3(), 5), "tree_path", "int"),
    (lambda c: c.update_connection(None, "n", s3(), None), "conn_uuid", "NoneType"),
    (lambda c: c.update_connection("u", 1, s3(), None), "name", "int"),
    (lambda c: c.get_connection_by_uuid(7), "conn_uuid", "int"),
    (lambda c: c.delete_connection(None), "conn_uuid", "NoneType"),
])
def test_argument_types(peer, client, call, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got {got}\)$"):
        call(client)
    assert api_calls(peer) == []


def test_tree_path_has_no_default(client):
    with pytest.raises(TypeError, match="tree_path"):
        client.create_connection("n", s3())


def test_listing(peer, client, capture_logs):
    logs = capture_logs("tarvena.core")
    assert client.get_connections()[0] == []
    assert logs.lines("DEBUG")[-1] == "Getting connections for region blue"
    peer.connections = {"c1": {"uuid": "c1", "name": "a", "connection_type": "s3", "owner_email": EMAIL},
                        "c2": {"uuid": "c2", "name": "b", "connection_type": "S3", "tree_path": "x"}}
    conns, res = client.get_connections()
    assert res.success and [(c.uuid, c.key, c.editable) for c in conns] == \
        [("c1", "Connections/a", True), ("c2", "Connections/x/b", False)]
    assert all(c.region is client.region for c in conns)


def test_listing_failures(peer, client):
    peer.script("GET", CONN, status=500, body="")
    conns, res = client.get_connections()
    assert conns == [] and res.msg == "Connection error 500"
    peer.connections = {"c1": {"uuid": "c1", "name": "a", "connection_type": "S3"},
                        "c2": {"uuid": "c2", "name": "b", "connection_type": "NOPE"}}
    with pytest.raises(ValueError):
        client.get_connections()
    peer.script("GET", CONN, body="<html>")
    with pytest.raises(requests.exceptions.JSONDecodeError):
        client.get_connections()


# --- conversion --------------------------------------------------------------------

@pytest.mark.parametrize("tree_path, key", [
    ("team/sql", "Connections/team/sql/sales"), ("team/sql/", "Connections/team/sql/sales"),
    ("Connections/team", "Connections/team/sales"), (None, "Connections/sales"), ("", "Connections/sales"),
    (0, "Connections/sales"), (False, "Connections/sales"), ("/team", "Connections//team/sales"),
    ("connections/team", "Connections/connections/team/sales"), (7, "Connections/7/sales"),
])
def test_keys(peer, tree_path, key):
    d = {"uuid": "u", "name": "sales", "connection_type": "S3", "tree_path": tree_path}
    assert convert(d, region_for(peer), "Connections").key == key


@pytest.mark.parametrize("prefix, key", [(None, "team/sales"), ("", "team/sales"), ("Top", "Top/team/sales")])
def test_key_prefix(peer, prefix, key):
    d = {"uuid": "u", "name": "sales", "connection_type": "S3", "tree_path": "team"}
    assert convert(d, region_for(peer), prefix).key == key


def test_conversion_fields(peer):
    region = region_for(peer)
    d = {"uuid": 17, "name": 3, "connection_type": "s3", "can_write": "yes", "owner_email": None,
         "conn_conf": {"s3_bucket": "b", "uuid": "other", "conn_type": "X", "unknown": 1, "aws_region": "eu"}}
    c = convert(d, region)
    assert (c.uuid, c.key, c.can_write, c.owner_email, c.editable) == ("17", "3", "yes", "None", False)
    assert type(c.conn_conf) is S3ConnConf and c.conn_conf.conn_type is TRVConn.S3
    assert (c.conn_conf.uuid, c.conn_conf.s3_bucket, c.conn_conf.aws_region, c.conn_conf.file_path) == \
        ("17", "b", "eu", None)
    assert not hasattr(c.conn_conf, "unknown") and c.node_instance_id is None and c.ready is True
    bare = convert({"uuid": "u", "name": "n", "connection_type": "DISKVIEW"}, region)
    assert type(bare.conn_conf) is LocalFileConnConf and vars(bare.conn_conf) == vars(LocalFileConnConf(uuid="u"))
    assert (bare.can_write, bare.owner_email, bare.editable) == (False, "?@?.?", False)


def test_owner_without_email_on_a_login_of_that_same_text(peer):
    region = region_for(peer, email="?@?.?")
    assert convert({"uuid": "u", "name": "n", "connection_type": "S3"}, region).editable is True
    assert convert({"uuid": "u", "name": "n", "connection_type": "S3", "owner_email": EMAIL.upper()},
                   region_for(peer)).editable is False


@pytest.mark.parametrize("d, error", [
    ({"uuid": "u", "connection_type": "S3"}, KeyError), ({"name": "n", "connection_type": "S3"}, KeyError),
    ({"uuid": "u", "name": "n"}, KeyError), ({"uuid": "u", "name": "n", "connection_type": "NOPE"}, ValueError),
    ({"uuid": "u", "name": "n", "connection_type": "S3", "conn_conf": ["x"]}, TypeError),
])
def test_bad_connection_objects(peer, d, error):
    with pytest.raises(error):
        convert(d, region_for(peer))


def test_conversion_argument_types(peer):
    with pytest.raises(TypeError, match=r"^Argument 'conn_dict' has incorrect type \(expected dict, got list\)$"):
        convert([], region_for(peer))
    with pytest.raises(TypeError, match=r"^Argument 'key_prefix' has incorrect type \(expected str, got int\)$"):
        convert({}, region_for(peer), 1)


def test_conn_conf_class_comes_from_the_factory():
    assert K8sResponseConverter._get_conn_conf_class(TRVConn.S3) is ConnConfClassFactory.get_conn_conf_class(TRVConn.S3)


def test_update_check_is_an_assertion_skipped_under_optimisation(run_py):
    res = run_py("""
        from helm_helpers import EMAIL, region_for
        from peers.console import ConsolePeer
        from tarvenacore.api_base import S3ConnConf
        from tarvenacore.helmline import K8sConsoleClient
        peer = ConsolePeer().start()
        peer.add_user(EMAIL, "pw")
        try:
            K8sConsoleClient(region_for(peer)).update_connection("", "n", S3ConnConf(), None)
        except ValueError as err:
            print(err, [r.method for r in peer.requests if r.method == "PUT"])
        peer.stop()
        """, flags=["-O"], env={"PYTHONPATH": "tests:tests/cloud/helmline:."})
    # without the assertion, the empty uuid is still no path segment: nothing is sent
    assert res.check().stdout.splitlines()[-1] == "conn_uuid must not be empty []"


@pytest.mark.parametrize("kind", list(TRVConn), ids=str)
def test_every_kind_lists_and_reads_back(peer, client, kind):
    cls = ConnConfClassFactory.get_conn_conf_class(kind)
    peer.connections = {"c1": {"uuid": "c1", "name": "db", "connection_type": kind.value.lower(),
                               "owner_email": EMAIL, "conn_conf": {"sample_size": 9, "host": "db.internal"}}}
    conns, res = client.get_connections()
    one, res_one = client.get_connection_by_uuid("c1")
    assert res.success and res_one.success
    for conn in (conns[0], one):
        assert type(conn.conn_conf) is cls and conn.conn_conf.conn_type is kind
        assert (conn.key, conn.conn_conf.uuid, conn.conn_conf.sample_size) == ("Connections/db", "c1", 9)
        # a database record keeps every setting the console sends; the file and storage records keep
        # only their declared fields
        assert getattr(conn.conn_conf, "host", None) == ("db.internal" if kind.is_relational else None)


@pytest.mark.parametrize("kind", [TRVConn.POSTGRESQL, TRVConn.CUSTOM_DB, TRVConn.DYNAMODB], ids=str)
def test_database_connection_round_trip(peer, client, kind):
    settings = {"host": "db.internal", "port": 5432, "db_name": "sales", "username": "ro", "password": "pw-1"}
    conf = ConnConfClassFactory.get_conn_conf_class(kind)(sample_size=3, **settings)
    uuid, res = client.create_connection("warehouse", conf, "team")
    sent = api_calls(peer)[-1].form
    assert res.success and sent["connection_type"] == kind.value
    assert {k: v for k, v in json.loads(sent["connection_configuration"]).items() if k in settings} == settings
    conn, res = client.get_connection_by_uuid(uuid)
    assert res.success and type(conn.conn_conf) is type(conf)
    assert (conn.key, conn.conn_conf.sample_size, conn.editable) == ("Connections/team/warehouse", 3, True)
    assert {k: getattr(conn.conn_conf, k) for k in settings} == settings
    # the kind comes from the record class, whatever "conn_type" the stored settings hold
    assert conn.conn_conf.conn_type is kind
    secure = conn.conn_conf.copy_secure()
    assert (secure.password, secure.host, conn.conn_conf.password) == (None, "db.internal", "pw-1")
    assert "pw-1" not in repr(conn.conn_conf) and "pw-1" not in str(conn.conn_conf)


def test_database_settings_never_shadow_the_record(peer):
    conn_conf = {"host": "h", "_private": 1, "to_dict": 2, "friendly_desc": 3, "conn_type": "MYSQL", "not a name": 4}
    conn = convert({"uuid": "c1", "name": "db", "connection_type": "POSTGRESQL", "conn_conf": conn_conf},
                   region_for(peer))
    rec = conn.conn_conf
    assert rec.conn_type is TRVConn.POSTGRESQL and rec.host == "h" and rec.friendly_desc == "POSTGRESQL"
    assert set(vars(rec)) == {"conn_type", "uuid", "sampling_method", "sample_size", "host"}
    assert json.loads(rec.to_json())["host"] == "h"
    with pytest.raises(TypeError, match="to_dict"):
        ConnConfClassFactory.get_conn_conf_class(TRVConn.POSTGRESQL)(to_dict=1)
