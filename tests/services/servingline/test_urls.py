"""Model host addresses: the metadata address, the upload address and the
in-cluster decision. Inside a pod the cluster's own names cannot resolve here,
so the in-cluster cases are checked as text in a separate process with the
cluster environment set."""
import json

import pytest

from serving_helpers import version
from tarvenacore.servingline import ModelHostUrlInfo, ModelHostUrlResolver

U = "https://models.example.com"


@pytest.mark.parametrize("host, prefix, name, tag, get_meta, expected", [
    (U, "p", "m", None, False, U + "/p/m/"),
    (U, "p", "m", None, True, U + "/p/m/?get_meta=true"),
    (U, "p", "m", "t", False, U + "/p/m/t/"),
    (U, "p", "m", "t", True, U + "/p/m/t/?get_meta=true"),
    (U, "p", "m", "", True, U + "/p/m//?get_meta=true"),     # empty tag: empty segment
    (U, "p", "m", 12, False, U + "/p/m/12/"),                # a number is written as its digits
    (U + "/", "p", "m", "t", False, U + "//p/m/t/"),         # joined as given
    (U, "", "", None, False, U + "///"),
    (" H ", "A b", "Ü", "x y", False, " H /A b/Ü/x y/"),     # nothing trimmed, escaped or lower-cased
])
def test_model_address(host, prefix, name, tag, get_meta, expected):
    record = None if tag is None else type("V", (), {"version_tag": tag})()
    assert ModelHostUrlResolver.resolve_model_url(host, prefix, name, record, get_meta) == expected


def test_outside_a_pod_both_addresses_are_on_the_host_url():
    resolver = ModelHostUrlResolver()
    assert not resolver.basestate.is_k8s
    for host in (U, "http://x.svc.cluster.local/", U + "/"):
        info = resolver.resolve(host, "dk-1", "p", "m", version("3"))
        assert type(info) is ModelHostUrlInfo
        assert vars(info) == {"upload_url": host + "/p/m/3/?upload_model=true",
                              "model_url": host + "/p/m/3/?get_meta=true", "in_cluster": False}
        assert resolver._get_base_url(host, "other") == (host, False)
    # an empty tag gives two slashes before the query, in both addresses
    info = resolver.resolve(U, "dk", "p", "m", version(None))
    assert (info.upload_url, info.model_url) == (U + "/p/m//?upload_model=true", U + "/p/m//?get_meta=true")


@pytest.mark.parametrize("call, args, bad", [
    ("resolve_model_url", (None, "p", "m"), "original_host_url"),
    ("resolve_model_url", (U, b"p", "m"), "prefix"),
    ("resolve_model_url", (U, "p", 3), "model_name"),
    ("resolve", (U, None, "p", "m", None), "deployment_key"),
    ("resolve", (U, "dk", "p", None, None), "model_name"),
    ("_get_base_url", (U, 5), "deployment_key"),
])
def test_text_arguments_are_refused_with_the_declared_type_text(call, args, bad):
    with pytest.raises(TypeError, match=rf"^Argument '{bad}' has incorrect type \(expected str, got "):
        getattr(ModelHostUrlResolver(), call)(*args)


def test_resolve_needs_a_version_record_and_url_info_needs_texts():
    with pytest.raises(AttributeError):
        ModelHostUrlResolver().resolve(U, "dk", "p", "m", None)
    with pytest.raises(TypeError, match="Argument 'model_url' has incorrect type"):
        ModelHostUrlInfo("u", None)


IN_POD = """
    import json, os
    from tarvenacore.api_k8s import ModelVersionInfo
    from tarvenacore.servingline import ModelHostUrlResolver, ModelHostClient
    r = ModelHostUrlResolver()
    v = ModelVersionInfo.create_from_version("3")
    out = {"hosts": r.basestate.k8s_host_list, "cases": {}}
    for host in %s:
        info = r.resolve(host, "dk-1", "p", "m", v)
        out["cases"][host] = [info.upload_url, info.model_url, info.in_cluster]
    os.environ["TRV_NAMESPACE"] = "team-b"
    out["later"] = r._get_base_url("https://console.example.com", "dk-2")
    print(json.dumps(out))
"""

HOSTS = {
    # network location equal to a listed host
    "https://console.example.com": True,
    "https://10.1.2.3:8443": True,
    "https://console.example.com/some/path?q=1": True,
    # a port, capitals or user information make it a different text
    "https://console.example.com:443": False,
    "https://Console.Example.com": False,
    "https://ann@console.example.com": False,
    "https://10.1.2.3": False,
    # the service-domain text anywhere in the URL
    "http://models.svc.cluster.local": True,
    "https://elsewhere.example/x.svc.cluster.local/": True,
    "console.example.com": False,                # no network location
    "console.example.com/svc.cluster.local": True,
    "https://elsewhere.example": False,
}


def in_pod(run_py, env):
    base = {"KUBERNETES_SERVICE_HOST": "10.96.0.1", "TRV_NAMESPACE": "team-a"}
    res = run_py(IN_POD % json.dumps(list(HOSTS)), env={**base, **env}).check()
    return json.loads(res.stdout)


def test_in_a_pod_uploads_of_this_cluster_go_to_the_deployment_service(run_py):
    out = in_pod(run_py, {"TRV_K8S_HOSTS": " Console.Example.COM ,,10.1.2.3:8443"})
    assert out["hosts"] == ["console.example.com", "10.1.2.3:8443"]
    service = "http://model-host-dk-1.team-a.svc.cluster.local:8000"
    for host, inside in HOSTS.items():
        upload, model, flag = out["cases"][host]
        assert flag is inside, host
        assert upload == (service if inside else host) + "/p/m/3/?upload_model=true", host
        assert model == host + "/p/m/3/?get_meta=true", host
    # the namespace is read at each resolution
    assert out["later"] == ["http://model-host-dk-2.team-b.svc.cluster.local:8000", True]


def test_in_a_pod_without_listed_hosts_only_the_service_domain_counts(run_py):
    out = in_pod(run_py, {})
    assert out["hosts"] == []
    inside = {h for h, (_, _, flag) in out["cases"].items() if flag}
    assert inside == {"http://models.svc.cluster.local", "https://elsewhere.example/x.svc.cluster.local/",
                      "console.example.com/svc.cluster.local"}
    assert out["later"] == ["https://console.example.com", False]


def test_in_a_pod_the_settings_name_the_service(run_py, isolated_env):
    (isolated_env / ".tarvena").mkdir(mode=0o700)
    (isolated_env / ".tarvena" / "core.conf").write_text(
        "[model_host]\nservice_prefix = mh-\ncluster_domain = corp.internal\n")
    out = in_pod(run_py, {"TRV_K8S_HOSTS": "console.example.com"})
    assert out["cases"]["https://console.example.com"][0] == \
        "http://mh-dk-1.team-a.svc.corp.internal:8000/p/m/3/?upload_model=true"
    # the default domain no longer marks a URL as this cluster's
    assert out["cases"]["http://models.svc.cluster.local"][2] is False
