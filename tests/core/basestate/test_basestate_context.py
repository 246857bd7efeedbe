"""CoreContext / basestate_glbl: facts taken from the environment of a fresh interpreter."""
import base64
import json

import pytest

FACTS = """
import json
from tarvenacore.basestate import basestate_glbl as ctx
out = {}
for name in ["is_k8s", "is_container", "k8s_host_list", "refresh_token", "url_prefix", "is_local_k8s",
             "is_local_container", "is_ec2_ami", "primary_network_protocol", "default_k8s_host_url",
             "internal_k8s_url", "user_email", "username", "k8s_worker_node_instance_id", "k8s_namespace",
             "distributed_conf_dict", "distributed_worker", "is_worker"]:
    try:
        out[name] = getattr(ctx, name)
    except Exception as e:
        out[name] = "!" + type(e).__name__ + ":" + str(e)
print(json.dumps(out))
"""


def b64(text):
    return base64.b64encode(text.encode()).decode()


@pytest.fixture
def facts(run_py):
    def get(env):
        res = run_py(FACTS, env=env).check()
        return json.loads(res.stdout), res.stderr
    return get


@pytest.mark.parametrize("env, expected", [
    ({}, {"is_k8s": False, "is_container": False, "k8s_host_list": [], "refresh_token": None,
          "url_prefix": "/", "is_local_k8s": False, "is_local_container": False,
          "primary_network_protocol": "https", "default_k8s_host_url": None,
          "internal_k8s_url": "http://trv-svc-console.trv-ns.svc.cluster.local:8000",
          "user_email": "tarvena_ai@tarvena.ai", "username": "tarvena_ai",
          "k8s_worker_node_instance_id": None, "k8s_namespace": "trv-ns",
          "distributed_conf_dict": None, "distributed_worker": False, "is_worker": False}),
    # outside a pod the host list changes none of the URL facts
    ({"TRV_K8S_HOSTS": " Alpha, ,BETA ,gamma", "TRV_API_TOKEN": ""},
     {"k8s_host_list": ["alpha", "beta", "gamma"], "refresh_token": "", "url_prefix": "/",
      "default_k8s_host_url": None, "is_local_k8s": False}),
    ({"TRV_K8S_HOSTS": ""}, {"k8s_host_list": []}),
    ({"KUBERNETES_SERVICE_HOST": "10.0.0.1", "K8S_WORKER_NODE_INSTANCE_ID": "abc", "TRV_K8S_HOSTS": "a.example,b"},
     {"is_k8s": True, "url_prefix": "/wn/abc/", "is_worker": True, "default_k8s_host_url": "https://a.example",
      "is_local_k8s": False}),
    ({"KUBERNETES_SERVICE_HOST": "", "K8S_WORKER_NODE_INSTANCE_ID": ""},
     {"is_k8s": True, "url_prefix": "/wn//", "is_worker": True}),
    ({"KUBERNETES_SERVICE_HOST": "x", "TRV_K8S_HOSTS": "h"},
     {"url_prefix": "!AssertionError:", "is_worker": False}),
    ({"KUBERNETES_SERVICE_HOST": "x", "TRV_K8S_HOSTS": "cluster.example, LOCALHOST:8443"},
     {"is_local_k8s": True}),
    ({"KUBERNETES_SERVICE_HOST": "x", "CONTAINER": "1"}, {"is_container": True, "is_local_container": False}),
    ({"container": ""}, {"is_container": True, "is_local_container": True}),
    ({"CONTAINER_RUNNING": "no"}, {"is_container": True}),
    ({"KUBERNETES_SERVICE_HOST": "x", "TRV_K8S_HOSTS": "h1,h2", "TRV_PRIMARY_PROTOCOL": ""},
     {"default_k8s_host_url": "://h1"}),
    ({"TRV_USERNAME": "", "TRV_USER_EMAIL": "analyst"}, {"username": "analyst", "user_email": "analyst"}),
    ({"TRV_USER_EMAIL": "@corp.example"}, {"username": ""}),
    ({"TRV_USERNAME": "ann", "TRV_USER_EMAIL": "bob@x"}, {"username": "ann"}),
    ({"TRV_NAMESPACE": "team-a"}, {"k8s_namespace": "team-a",
                                   "internal_k8s_url": "http://trv-svc-console.team-a.svc.cluster.local:8000"}),
    ({"TRV_DISTRIBUTED_CONF": b64("null")}, {"distributed_conf_dict": None, "distributed_worker": False}),
    ({"TRV_DISTRIBUTED_CONF": b64("{}")}, {"distributed_conf_dict": {}, "distributed_worker": True}),
    ({"TRV_DISTRIBUTED_CONF": b64('{"workers": 3, "name": "é"}')},
     {"distributed_conf_dict": {"workers": 3, "name": "é"}}),
    ({"TRV_DISTRIBUTED_CONF": ""}, {"distributed_conf_dict": None, "distributed_worker": False}),
])
def test_environment_facts(facts, env, expected):
    got, _ = facts(env)
    for key, value in expected.items():
        assert got[key] == value, key


def test_no_host_list_in_pod_names_the_variable(facts):
    got, _ = facts({"KUBERNETES_SERVICE_HOST": "x", "TRV_K8S_HOSTS": " , "})
    assert got["default_k8s_host_url"].startswith("!IndexError:")
    assert "TRV_K8S_HOSTS" in got["default_k8s_host_url"]
    assert got["k8s_host_list"] == []


@pytest.mark.parametrize("raw, error", [
    (b64("[1]"), "TypeError"),
    (b64("3"), "TypeError"),
    ("not base64!", "Error"),          # binascii.Error, a ValueError
    (base64.b64encode(b"\xff\xfe").decode(), "UnicodeDecodeError"),
    (b64("{broken"), "JSONDecodeError"),
])
def test_bad_distributed_conf_raises(run_py, raw, error):
    res = run_py("""
        from tarvenacore.basestate import basestate_glbl as ctx
        for name in ("distributed_conf_dict", "distributed_worker"):
            try:
                getattr(ctx, name)
            except (TypeError, ValueError) as e:
                print(type(e).__name__, isinstance(e, ValueError))
        """, env={"TRV_DISTRIBUTED_CONF": raw}).check()
    lines = res.stdout.split("\n")[:2]
    assert all(error in line for line in lines), res.stdout
    if error != "TypeError":
        assert all(line.endswith("True") for line in lines)


def test_per_access_facts_follow_environment_fixed_ones_do_not(run_py):
    res = run_py("""
        import os, base64
        from tarvenacore.basestate import basestate_glbl as ctx
        os.environ["TRV_USER_EMAIL"] = "new@corp.example"
        os.environ["TRV_K8S_HOSTS"] = "other"
        os.environ["TRV_API_TOKEN"] = "changed"
        os.environ["KUBERNETES_SERVICE_HOST"] = "x"
        os.environ["K8S_WORKER_NODE_INSTANCE_ID"] = "w1"
        os.environ["TRV_DISTRIBUTED_CONF"] = base64.b64encode(b'{"a": 1}').decode()
        print(ctx.user_email, ctx.username, ctx.k8s_host_list, ctx.refresh_token, ctx.is_k8s,
              ctx.is_worker, ctx.url_prefix, ctx.distributed_conf_dict)
        """, env={"TRV_USER_EMAIL": "old@corp.example", "TRV_K8S_HOSTS": "first", "TRV_API_TOKEN": "tok"}).check()
    assert res.stdout.split() == ["new@corp.example", "new", "['first']", "tok", "False", "True", "/",
                                  "{'a':", "1}"]


def test_username_failure_falls_back_and_reports(run_py):
    res = run_py("""
        from tarvenacore.basestate import CoreContext
        class Broken(CoreContext):
            @property
            def user_email(self):
                raise RuntimeError("no mail")
        print(Broken().username)
        """).check()
    assert res.stdout.strip() == "tarvena_ai"
    assert res.stderr.strip() == "Could not get username. no mail"


def test_ec2_marker_is_read_on_access(run_py):
    res = run_py("""
        import os
        from tarvenacore.basestate import basestate_glbl as ctx
        real = os.path.exists
        os.path.exists = lambda p: p == "/home/ubuntu/.tarvena/is_ec2" or real(p)
        print(ctx.is_ec2_ami)
        """).check()
    assert res.stdout.strip() == "True"


def test_assertion_follows_optimize_flag(run_py):
    res = run_py("""
        from tarvenacore.basestate import basestate_glbl as ctx
        try:
            ctx.url_prefix
        except Exception as e:
            print(type(e).__name__)
        """, env={"KUBERNETES_SERVICE_HOST": "x"}, flags=["-O"]).check()
    # the assertion is skipped under -O; joining the missing id then fails
    assert res.stdout.strip() == "TypeError"


def test_shape_of_the_class(run_py):
    res = run_py("""
        import inspect
        from tarvenacore.basestate import CoreContext, basestate_glbl
        print(CoreContext.__bases__, CoreContext.__doc__, list(vars(basestate_glbl)))
        print(CoreContext._is_k8s(), CoreContext._is_container())
        try:
            basestate_glbl.url_prefix = "x"
        except AttributeError:
            print("read-only")
        """, env={"container": "1"}).check()
    lines = res.stdout.splitlines()
    assert lines[0] == "(<class 'object'>,) None ['is_k8s', 'is_container', 'k8s_host_list', 'refresh_token']"
    assert lines[1:] == ["False True", "read-only"]
