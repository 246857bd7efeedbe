"""Add-ons, saved connections and workflow deployment of a region, against
the console peer, with the real views (`AddOn`, `Connection`) and the real
workflow deployment manager."""
import datetime as dt

import pytest

from peers.console import API
from tarvenacore.util import BrowserHelper


@pytest.fixture
def views(monkeypatch):
    """The web browser stays closed: the addresses it would open are kept."""
    opened = []
    monkeypatch.setattr(BrowserHelper, "smart_open", staticmethod(lambda url: opened.append(url) or True))
    return opened


def service(key, kind="AIRFLOW", url="https://svc.example/", name=None):
    return {"key": key, "name": name or key, "url": url, "service_type": kind, "oauth_key": None, "db_key": None,
            "obj_key": None, "git_key": "gk-" + key, "configuration": "{}"}


def test_addons(region, console, views, sdk_logs):
    console.external_services[:] = [service("flow"), service("ml", "MLFLOW", url=""), service("obs", "GRAFANA"),
                                     service("flow", url="https://second.example/")]
    listed = region.addon_list
    assert [a.key for a in listed] == ["flow", "ml", "obs", "flow"] and listed.read_only
    assert all(a.region is region for a in listed)
    from tarvenacore.plugdesk import AddOn
    assert all(isinstance(a, AddOn) for a in listed)
    assert region.get_addon("flow") is region._Region__addon_list[0]
    assert region.get_addon("Flow") is None and region.get_addon(" flow") is None
    region.open_addon("flow")
    assert views == ["https://svc.example/"]
    with pytest.raises(ValueError, match="Could not locate addon url."):
        region.open_addon("ml")
    region.open_addon("nope")
    assert sdk_logs.lines("WARNING") == ["Could not locate Addon nope"]
    with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
        region.get_addon(None)


def test_refused_addon_listing_raises_until_it_loads(region, console, views):
    console.script("GET", API + "externalservice/externalservices/", status=503, body={"msg": "busy", "details": "x"})
    with pytest.raises(ConnectionError, match="^Could not load Add-ons: "):
        region.get_addon("flow")
    assert region._Region__addon_list_last_loaded is None
    console.external_services.append(service("flow"))
    assert region.get_addon("flow").key == "flow"


def conn(console, uuid, name, tree_path=None):
    entry = {"uuid": uuid, "name": name, "connection_type": "S3", "owner_email": "x@corp.example",
             "can_write": True, "conn_conf": {}}
    if tree_path:
        entry["tree_path"] = tree_path
    console.connections[uuid] = entry


def ago(seconds):
    return dt.datetime.now() - dt.timedelta(seconds=seconds)


def test_connections(region, console, views):
    conn(console, "u-1", "beta")
    conn(console, "u-2", "Alpha")
    conn(console, "u-3", "alpha")
    conn(console, "u-4", "sales", tree_path="team/db")
    conn(console, "beta-dup", "u-1")
    assert [c.name for c in region.connection_list] == ["Alpha", "alpha", "beta", "team/db/sales", "u-1"]
    from tarvenacore.linkkit import Connection
    assert all(isinstance(c, Connection) for c in region.connection_list)
    assert region.get_connection("U-1").name == "beta"  # the uuid wins over a name
    assert region.get_connection("TEAM/DB/SALES").uuid == "u-4" and region.get_connection("sales") is None
    with pytest.raises(NameError) as err:
        region.get_connection("ALPHA")
    assert str(err.value) == ("2 connections have the same name 'alpha'. Please rename connections to avoid "
                              "duplicates, or get the connection using the uuid instead of name.")
    calls = lambda: len(console.calls(API + "conn/connection/", "GET"))  # noqa: E731
    assert calls() == 1
    conn(console, "u-9", "fresh")
    assert region.get_connection("fresh") is None and calls() == 1  # loaded within 3 seconds
    region._Region__connection_list_last_loaded = ago(10)
    assert region.get_connection("fresh").uuid == "u-9" and calls() == 2


def test_refused_connection_listing_keeps_the_list(region, console, views, sdk_logs):
    console.script("GET", API + "conn/connection/", status=500, body={"msg": "db down", "details": "x"})
    assert region.get_connection("beta") is None
    assert sdk_logs.lines("WARNING")[0].startswith("Could not load connections: ")
    conn(console, "u-1", "beta")
    region._Region__connection_list_last_loaded = ago(100)
    assert region.get_connection("beta").uuid == "u-1"
    console.script("GET", API + "conn/connection/", status=500, body={"msg": "db down", "details": "x"})
    region._Region__connection_list_last_loaded = ago(100)
    assert region.get_connection("beta").uuid == "u-1"


def test_deploy_workflow(region, console, tmp_path, monkeypatch, sdk_logs):
    console.external_services.append(service("flow"))
    (tmp_path / "dag.py").write_text("dag = 1\n")
    (tmp_path / "__init__.py").write_text("")
    (tmp_path / ".hidden").write_text("x")
    monkeypatch.chdir(tmp_path)
    region.deploy_workflow("flow", "My Dag", None, "extra")
    push, = console.git_pushes
    assert push["push_folder"] == "ann/My Dag" and [f[1] for f in push["files"]] == ["dag.py"]
    assert sdk_logs.lines("INFO")[-1] == "Deploy workflow files finished."
    with pytest.raises(SystemError, match="^Could not deploy workflow files. \n"):
        region.deploy_workflow("nope", "d", str(tmp_path))
