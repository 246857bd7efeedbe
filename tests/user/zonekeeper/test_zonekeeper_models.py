"""Model deployment from a region and model API session tokens, against the
console peer and the model host peer behind one front door (as the
cluster's address serves both)."""
import json

import pytest

from peers.console import API
from peers.front_door import FrontDoor
from tarvenacore.zonekeeper import Region, regions


@pytest.fixture
def front(console, model_host):
    door = FrontDoor(console.port, 0, port=0, model_host_port=model_host.port)
    yield f"http://127.0.0.1:{door.sock.getsockname()[1]}"
    door.close()


@pytest.fixture
def cluster_region(front, console, user, model_host):
    console.model_prefixes.append({"key": "pk-1", "prefix": "pfx"})
    console.model_deployments.append({"key": "dk-1", "name": "Prod"})
    model_host.accept_new_versions = True
    region = regions.login(front, user[0], password=user[1])
    model_host.tokens.add(region.refresh_token)
    return region


@pytest.fixture
def model_dir(tmp_path):
    folder = tmp_path / "model"
    folder.mkdir()
    (folder / "model.json").write_text(json.dumps({"model_name": "churn"}))
    (folder / "model.pkl").write_bytes(b"\x80\x04weights")
    return str(folder)


def test_deploy_registers_uploads_and_publishes(cluster_region, console, model_host, model_dir, sdk_logs):
    model_host.tokens.add("mt-upload-101")
    cluster_region.deploy_model("dk-1", "pfx", "churn", model_dir)
    model, = console.models
    version, = model["model_versions"]
    assert model["id"] == 101 and version["draft"] is False
    uploaded = model_host.models[("pfx", "churn", version["version"])]
    assert uploaded["files"]  # the folder's files arrived
    assert sdk_logs.lines("INFO")[-1].startswith("Model metadata URL: ")
    # a second deployment finds the model and adds a version; no prefix lookup
    prefix_calls = len(console.calls(API + "modelhost/model-prefixes/", "GET"))
    model_host.tokens.add("mt-upload-101")
    cluster_region.deploy_model(deployment_key="dk-1", prefix="pfx", model_name="churn", model_dir=model_dir)
    assert len(model["model_versions"]) == 2
    assert len(console.calls(API + "modelhost/model-prefixes/", "GET")) == prefix_calls


def test_deploy_failures_by_step(cluster_region, console, model_dir):
    with pytest.raises(SystemError) as err:
        cluster_region.deploy_model("dk-1", "nope", "churn", model_dir)
    assert str(err.value) == "Could not upload model files \nModelPrefix not found with prefix : nope"
    with pytest.raises(SystemError, match="^Could not create model version for model upload. \n"):
        cluster_region.deploy_model("dk-unknown", "pfx", "churn", model_dir)
    console.script("GET", API + "modelhost/model-auth/", status=403, body={"msg": "denied", "details": "auth"})
    with pytest.raises(SystemError, match="^Could not get token for model upload. \n"):
        cluster_region.deploy_model("dk-1", "pfx", "churn", model_dir)
    with pytest.raises(SystemError, match="^Could not upload model files. \n"):  # the host refuses the token
        cluster_region.deploy_model("dk-1", "pfx", "churn", model_dir)
    assert all(v["draft"] for v in console.models[0]["model_versions"])  # never published
    with pytest.raises(TypeError, match="Argument 'model_name' has incorrect type"):
        cluster_region.deploy_model("dk-1", "pfx", None)


def test_deploy_from_a_folder_in_the_home_folder(cluster_region, console, model_host, isolated_env):
    (isolated_env / "mymodel").mkdir()
    (isolated_env / "mymodel" / "model.pkl").write_bytes(b"\x80\x04weights")
    model_host.tokens.add("mt-upload-101")
    cluster_region.deploy_model("dk-1", "pfx", "churn", "~/mymodel")
    version, = console.models[0]["model_versions"]
    assert model_host.models[("pfx", "churn", version["version"])]["files"]["model.pkl"] == b"\x80\x04weights"


@pytest.mark.parametrize("folder", ["~/nothing-here", "~/empty"])
def test_a_deploy_without_model_files_asks_the_console_nothing(cluster_region, console, isolated_env, folder):
    (isolated_env / "empty").mkdir()
    (isolated_env / "empty" / "readme.md").write_text("no model")
    before = len(console.requests)
    with pytest.raises(SystemError) as err:
        cluster_region.deploy_model("dk-1", "pfx", "churn", folder)
    assert str(err.value) == ("Could not upload model files. \nNo model files to upload in folder "
                              f"{isolated_env}{folder[1:]} (expected model.json, model.zip, model.pkl or model.py).")
    assert len(console.requests) == before and console.models == []


def test_session_token(cluster_region, console, model_host, sdk_logs, front):
    console.models.append({"id": 7, "name": "churn", "model_prefix": console.model_prefixes[0],
                           "model_versions": []})
    model_host.add_model("pfx", "churn", "1", model_id=7)
    url = front + "/pfx/churn/1/?get_meta=true"
    assert cluster_region.get_model_api_session_token(url) == "mt-read-7"
    assert cluster_region.get_model_api_session_token(url, for_upload=True) == "mt-upload-7"
    meta_read = model_host.calls("GET")[0]
    assert meta_read.bearer == cluster_region.refresh_token
    console.script("GET", API + "modelhost/model-auth/", status=403, body={"msg": "denied", "details": "auth"})
    assert cluster_region.get_model_api_session_token(url) is None
    assert sdk_logs.lines("ERROR")[-1].startswith("Could not get model api session token.\nCould not get model auth token")
    model_host.add_model("pfx", "anon", "1")
    with pytest.raises(ValueError, match="Could not locate model id to get api access token"):
        cluster_region.get_model_api_session_token(front + "/pfx/anon/1/?get_meta=true")


@pytest.mark.parametrize("url", ["https://evil.example/pfx/churn/?get_meta=true", "ftp://127.0.0.1/x",
                                 "http://127.0.0.1.evil.example/x",
                                 # user information and backslashes: parsers disagree on the host
                                 "http://other\\@{front_host}/m", "http://other@{front_host}/m",
                                 "http://{front_host}\\@other/m", "http:\\\\other\\@{front_host}/m",
                                 "http://{front_host}\t@other/m",
                                 # the right host on another port or scheme
                                 "http://127.0.0.1:1/pfx/churn/", "https://{front_host}/pfx/churn/",
                                 "http://{front_host}0/x", "http://127.0.0.1/x",
                                 # a model host name of the cluster, but not its port
                                 "http://model-host-dk.ns.svc.cluster.local:8001/p/m/"])
def test_session_token_never_goes_to_another_host(cluster_region, model_host, console, url, front):
    url = url.replace("{front_host}", front.split("://", 1)[1])
    before = len(console.requests)
    with pytest.raises(ValueError, match="not sending the region's token") as err:
        cluster_region.get_model_api_session_token(url)
    assert cluster_region.refresh_token not in str(err.value)
    assert model_host.calls() == [] and len(console.requests) == before


def test_session_token_for_an_in_cluster_model_host_is_allowed(monkeypatch):
    import tarvenacore.zonekeeper as zonekeeper
    asked = []

    class Recording:
        def get_model_config(self, **kw):
            asked.append(kw["model_api_url"])
            return None, None, None

    monkeypatch.setattr(zonekeeper, "ModelHostClient", Recording)
    region = Region(url="https://console.example.com", email="a@b", username="a", refresh_token="rt")
    url = "http://model-host-dk.ns.svc.cluster.local:8000/p/m/?get_meta=true"
    with pytest.raises(ValueError, match="Could not locate model id"):
        region.get_model_api_session_token(url)
    with pytest.raises(ValueError, match="Could not locate model id"):
        region.get_model_api_session_token("https://CONSOLE.example.com/p/m/?get_meta=true")
    assert asked == [url, "https://CONSOLE.example.com/p/m/?get_meta=true"]


@pytest.mark.parametrize("console_url, api_url", [
    ("https://console.example.com", "https://console.example.com./p/m/?get_meta=true"),   # a root dot
    ("https://console.example.com.", "https://console.example.com/p/m/?get_meta=true"),
    ("https://console.example.com", "HTTPS://Console.EXAMPLE.com:443/p/m/?get_meta=true"),  # case, default port
    ("http://console.example.com:80", "http://console.example.com/p/m/?get_meta=true"),
    ("https://bücher.example", "https://xn--bcher-kva.example/p/m/?get_meta=true"),  # an IDN host in either form
    ("https://xn--bcher-kva.example", "https://BÜCHER.example/p/m/?get_meta=true"),
    ("http://[::1]:8080", "http://[0:0:0:0:0:0:0:1]:8080/p/m/?get_meta=true"),  # IPv6 written long
])
def test_session_token_for_the_region_console_however_its_host_is_spelled(monkeypatch, console_url, api_url):
    # the console's host is compared by the one host rule the login store uses
    import tarvenacore.zonekeeper as zonekeeper
    asked = []

    class Recording:
        def get_model_config(self, **kw):
            asked.append(kw["model_api_url"])
            return None, None, None

    monkeypatch.setattr(zonekeeper, "ModelHostClient", Recording)
    region = Region(url=console_url, email="a@b", username="a", refresh_token="rt")
    with pytest.raises(ValueError, match="Could not locate model id"):
        region.get_model_api_session_token(api_url)
    assert asked == [api_url]
