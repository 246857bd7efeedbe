"""Spark session creation, reuse and upkeep, against the stand-in pyspark of
`standins/` in a fresh interpreter: every call into pyspark is recorded, so the
configuration, the builder calls and the log lines are checked exactly."""
from __future__ import annotations

import json
import re

import pytest

from computekit_support import worker_env
from tarvenacore.computekit import K8S_SERVICE_DOMAIN_SUFFIX, SPARK_IMAGE_REPOSITORY, SPARK_K8S_MASTER_URL

DEFAULT_IMAGE = f"{SPARK_IMAGE_REPOSITORY}:24.3.0"
MASK = "*****"
SECRET_RE = re.compile("[0-9a-f]{64}")
BASE_DIST = {"initial_count": 2, "memory_mb": 4096, "cpu_units": 1000}

# Every snippet starts with this: the stand-in pyspark, log capture on both
# channels, a port probe that records its calls and answers PORTS_TAKEN, and
# helpers that turn a call into JSON-ready data.
PRELUDE = '''
import json, os, sys, traceback
import pyspark
from pyspark import CALLS, FAIL
from pyspark.sql import SparkSession
assert "standins" in pyspark.__file__, pyspark.__file__
from logcapture import LogCapture
import logging
from tarvenacore import computekit as ck
from tarvenacore.computekit import SparkHelper, EngineHelper, engines
from tarvenacore.api_base import S3ConnConf, LocalFileConnConf

logs = LogCapture()
for name in ("tarvena.core.engines", "tarvena.core"):
    logging.getLogger(name).addHandler(logs)
    logging.getLogger(name).setLevel(logging.DEBUG)

PORTS_TAKEN = False
probes = []
def probe():
    probes.append(1)
    return PORTS_TAKEN
SparkHelper.is_spark_active_on_worker = staticmethod(probe)

def outcome(fn, *args, **kwargs):
    try:
        value = fn(*args, **kwargs)
        return ["ok", None if value is None else type(value).__name__]
    except BaseException as e:
        return ["error", type(e).__name__, str(e)]

def take():
    """Calls and log entries since the last take."""
    out = {"calls": [list(c) for c in CALLS], "logs": [list(e) for e in logs.entries]}
    CALLS.clear()
    logs.records.clear()
    return out
'''


def snippet(body: str) -> str:
    return PRELUDE + body


def conf_of(calls) -> list[tuple[str, str]]:
    confs = [c[3] for c in calls if c[0] == "builder.config"]
    return [tuple(p) for p in confs[-1]] if confs else None


def test_distributed_session_configuration_in_order(run_standin):
    out = run_standin(snippet('''
conn = S3ConnConf(aws_access_key_id="AKIDVALUE", aws_secret_access_key="SKVALUE",
                  aws_session_token="TOKVALUE", endpoint_url="http://127.0.0.1:9000")
user = {"spark.ui.port": "9999", "spark.executor.instances": 7, "user.flag": True}
extra = {"spark.ui.port": "1234", "extra.n": 2}
session = SparkHelper.get_or_create_session(conn, extra, user, False)
result = take()
result["stored"] = SparkHelper._singleton_session is session
result["flag"] = SparkHelper._executing_in_user_session
result["probes"] = len(probes)
# A second build after deleting the session gets a new secret.
SparkHelper.delete_session()
SparkHelper.get_or_create_session()
result["second"] = take()
print(json.dumps(result))
'''), env=worker_env("i-123", dist=BASE_DIST, TRV_NAMESPACE="team-ns"))

    conf = conf_of(out["calls"])
    secret = dict(conf)["spark.authenticate.secret"]
    assert SECRET_RE.fullmatch(secret)
    proxy = "/wn/i-123/sparkui/"
    assert conf == [
        ("spark.app.name", "tarvena-spark-i-123"),
        ("spark.driver.extraClassPath", "/opt/spark/jars/*"),
        ("spark.kubernetes.container.image", DEFAULT_IMAGE),
        ("spark.executor.extraClassPath", "/opt/spark/jars/*"),
        ("spark.hadoop.fs.s3a.path.style.access", "true"),
        ("spark.hadoop.fs.s3a.access.key", "AKIDVALUE"),
        ("spark.hadoop.fs.s3a.secret.key", "SKVALUE"),
        ("spark.hadoop.fs.s3a.endpoint", "http://127.0.0.1:9000"),
        ("spark.hadoop.fs.s3a.session.token", "TOKVALUE"),
        ("spark.ui.port", "1234"),                 # user's 9999, then 4040, then the extra value
        ("spark.executor.instances", "2"),         # the user's 7 replaced by the executor settings
        ("user.flag", "True"),
        ("spark.ui.reverseProxy", "true"),
        ("spark.ui.proxyBase", proxy),
        ("spark.ui.reverseProxyUrl", proxy),
        ("spark.submit.deployMode", "client"),
        ("spark.kubernetes.namespace", "team-ns"),
        ("spark.kubernetes.driver.pod.name", "trv-pod-wn-i-123"),
        ("spark.driver.host", f"trv-svc-wn-i-123.team-ns{K8S_SERVICE_DOMAIN_SUFFIX}"),
        ("spark.authenticate", "true"),
        ("spark.authenticate.secret", secret),
        ("spark.kubernetes.executor.request.cores", "1000m"),
        ("spark.kubernetes.memoryOverheadFactor", "0.1"),
        ("spark.executor.memory", "3711m"),
        ("spark.dynamicAllocation.enabled", "false"),
        ("extra.n", "2"),
    ]
    # The "spark.ui.port" of row 6 came between the user's and the extra value.
    ui_sets = [c[2] for c in out["calls"] if c[0] == "SparkConf.set" and c[1] == "spark.ui.port"]
    assert ui_sets == ["9999", "4040", "1234"]

    builder = [c for c in out["calls"] if c[0].startswith("builder.") or c[0] in ("set_option", "SparkConf")]
    assert builder == [
        ["SparkConf", False],
        ["builder.appName", "tarvena-spark-i-123"],
        ["builder.master", SPARK_K8S_MASTER_URL],
        ["builder.config", None, None, [list(p) for p in conf]],
        ["builder.getOrCreate"],
        ["set_option", "compute.ops_on_diff_frames", True],
    ]
    assert out["stored"] is True and out["flag"] is False and out["probes"] == 1

    dump = "".join(f"{k}: {MASK if k in {'spark.hadoop.fs.s3a.access.key', 'spark.hadoop.fs.s3a.secret.key', 'spark.hadoop.fs.s3a.session.token', 'spark.authenticate.secret'} else v}\n" for k, v in conf)
    assert out["logs"] == [
        ["DEBUG", "Creating or getting Spark session", False],
        ["DEBUG", "Connection info provided, will configure in Spark Session.", False],
        ["DEBUG", "User provided additional Spark configuration settings. Will configure in Spark session.", False],
        ["DEBUG", f"Enabling distributed Spark using executor settings:\nimage: {DEFAULT_IMAGE} \nmemory mb: 4096 "
                  "\ncpu units: 1000 \ncount: 2 \nautoscale max: not configured ", False],
        ["DEBUG", "Creating new Spark context with config:\n" + dump, False],
    ]
    logged = json.dumps(out["logs"] + out["second"]["logs"])
    for value in ("AKIDVALUE", "SKVALUE", "TOKVALUE", secret):
        assert value not in logged

    second = conf_of(out["second"]["calls"])
    assert SECRET_RE.fullmatch(dict(second)["spark.authenticate.secret"])
    assert dict(second)["spark.authenticate.secret"] != secret
    assert not any(e[1].startswith("Creating new Spark context") for e in out["second"]["logs"])


DIST_CASES = {
    # id: (distributed settings, expected settings (subset, or absent keys as None), expected outcome)
    "autoscale": ({**BASE_DIST, "max_count": 5}, {
        "spark.dynamicAllocation.enabled": "true", "spark.dynamicAllocation.initialExecutors": "2",
        "spark.dynamicAllocation.minExecutors": "2", "spark.dynamicAllocation.maxExecutors": "5"}, "autoscale max: 5 "),
    "autoscale-zero": ({**BASE_DIST, "max_count": 0}, {
        "spark.dynamicAllocation.enabled": "true", "spark.dynamicAllocation.maxExecutors": "0"},
        "autoscale max: not configured "),
    "fixed": (BASE_DIST, {"spark.dynamicAllocation.enabled": "false", "spark.dynamicAllocation.maxExecutors": None,
                          "spark.kubernetes.node.selector.pool": None}, "autoscale max: not configured "),
    "node-selector": ({**BASE_DIST, "node_selector": "  pool :  spark-nodes "},
                      {"spark.kubernetes.node.selector.pool": "spark-nodes"}, None),
    "cpu-text": ({**BASE_DIST, "cpu_units": " 750 "}, {"spark.kubernetes.executor.request.cores": "750m"},
                 "cpu units: 750 "),
    "cpu-number": ({**BASE_DIST, "cpu_units": 1500.9}, {"spark.kubernetes.executor.request.cores": "1500m"}, None),
    "memory": ({**BASE_DIST, "memory_mb": 2048}, {"spark.executor.memory": "1664m"}, "memory mb: 2048 "),
    "image-empty": ({**BASE_DIST, "image": ""}, {"spark.kubernetes.container.image": ""}, "image:  \n"),
    "image": ({**BASE_DIST, "image": "reg.example/spark:9"}, {"spark.kubernetes.container.image": "reg.example/spark:9"},
              "image: reg.example/spark:9 \n"),
}

DIST_ERRORS = {
    "selector-no-colon": ({**BASE_DIST, "node_selector": "pool"},
                          ["ValueError", "Kubernetes node selector 'pool' is not correct. It must be in 'label: value' format"]),
    "selector-two-colons": ({**BASE_DIST, "node_selector": "a:b:c"},
                            ["ValueError", "Kubernetes node selector 'a:b:c' is not correct. It must be in 'label: value' format"]),
    "empty": ({}, ["AssertionError", ""]),
    "no-cpu": ({"initial_count": 1, "memory_mb": 4096}, ["AssertionError", ""]),
    "count-not-a-number": ({**BASE_DIST, "initial_count": "two"},
                           ["ValueError", "invalid literal for int() with base 10: 'two'"]),
    "memory-null": ({**BASE_DIST, "memory_mb": None}, ["TypeError", None]),
}


def test_distributed_settings_variants_and_errors(run_standin):
    cases = {k: v[0] for k, v in {**DIST_CASES, **DIST_ERRORS}.items()}
    out = run_standin(snippet(f'''
import base64
results = {{}}
for name, dist in {cases!r}.items():
    os.environ["TRV_DISTRIBUTED_CONF"] = base64.b64encode(json.dumps(dist).encode()).decode()
    SparkHelper._singleton_session = None
    take()
    res = outcome(SparkHelper.get_or_create_session)
    got = take()
    results[name] = {{"outcome": res, "conf": [c[3] for c in got["calls"] if c[0] == "builder.config"],
                     "sets": [c[1:] for c in got["calls"] if c[0] == "SparkConf.set"],
                     "logs": got["logs"], "stored": SparkHelper._singleton_session is not None}}
print(json.dumps(results))
'''), env=worker_env("i-9", dist=BASE_DIST))

    for name, (_, expected, log_part) in DIST_CASES.items():
        res = out[name]
        assert res["outcome"] == ["ok", "SparkSession"], name
        conf = dict(res["conf"][0])
        for key, value in expected.items():
            assert conf.get(key) == value, (name, key)
        line = [e[1] for e in res["logs"] if e[1].startswith("Enabling distributed Spark")]
        assert len(line) == 1, name
        if log_part:
            assert log_part in line[0], (name, line[0])

    for name, (_, (kind, text)) in DIST_ERRORS.items():
        res = out[name]
        assert res["outcome"][:2] == ["error", kind], name
        if text is not None:
            assert res["outcome"][2] == text, name
        assert res["conf"] == [] and res["stored"] is False, name
        assert not any(e[1].startswith("Enabling distributed Spark") for e in res["logs"]), name
    # Steps before the failure ran: the default image was set, then the secret.
    keys = [s[0] for s in out["empty"]["sets"]]
    assert ("spark.kubernetes.container.image", DEFAULT_IMAGE) in [tuple(s) for s in out["empty"]["sets"]]
    assert keys.index("spark.kubernetes.container.image") < keys.index("spark.authenticate.secret")
    assert "spark.kubernetes.executor.request.cores" not in keys


def test_session_on_a_worker_without_distributed_settings(run_standin):
    out = run_standin(snippet('''
result = {}
SparkHelper.get_or_create_session(LocalFileConnConf(file_path="/tmp/a.csv"), {}, {})
result["plain"] = take()
SparkHelper.delete_session()
take()
# Object storage without access keys: the absent keys are left unset.
SparkHelper.get_or_create_session(conn_conf=S3ConnConf(endpoint_url="http://e"),
                                  user_conf_dict={"spark.ui.port": "9999"})
result["s3"] = take()
print(json.dumps(result))
'''), env=worker_env(""))

    plain = out["plain"]
    assert conf_of(plain["calls"]) == [
        ("spark.app.name", "tarvena-spark-"),
        ("spark.driver.extraClassPath", "/opt/spark/jars/*"),
        ("spark.ui.port", "4040"),
        ("spark.ui.reverseProxy", "true"),
        ("spark.ui.proxyBase", "/wn//sparkui/"),
        ("spark.ui.reverseProxyUrl", "/wn//sparkui/"),
    ]
    assert not any(c[0] == "builder.master" for c in plain["calls"])
    assert [e[1] for e in plain["logs"]] == [
        "Creating or getting Spark session",
        "Connection info provided but this type of connection is not used for Spark Session.",
        "User provided additional Spark configuration settings. Will configure in Spark session.",
    ]
    assert conf_of(out["s3"]["calls"])[:4] == [
        ("spark.app.name", "tarvena-spark-"),
        ("spark.driver.extraClassPath", "/opt/spark/jars/*"),
        ("spark.hadoop.fs.s3a.path.style.access", "true"),
        ("spark.hadoop.fs.s3a.endpoint", "http://e"),
    ]
    assert dict(conf_of(out["s3"]["calls"]))["spark.ui.port"] == "4040"


def test_reuse_hands_back_the_first_session_until_it_is_stopped(run_standin):
    out = run_standin(snippet('''
result = {}
first = SparkHelper.get_or_create_session(executing_in_user_session=True)
take()
again = SparkHelper.get_or_create_session(S3ConnConf(aws_access_key_id="x"), {"a": 1}, {"b": 2}, False)
result["same"] = again is first
result["flag"] = SparkHelper._executing_in_user_session
result["reuse"] = take()
first.stop()      # stopped by other code: a new session is built
take()
third = SparkHelper.get_or_create_session()
result["rebuilt"] = third is not first and SparkHelper._singleton_session is third
result["calls"] = take()["calls"]
print(json.dumps(result))
'''), env=worker_env())
    assert out["same"] is True and out["flag"] is True
    assert out["reuse"]["calls"] == []
    assert [e[1] for e in out["reuse"]["logs"]] == [
        "Creating or getting Spark session", "Returning singleton Spark session that was created before"]
    assert out["rebuilt"] is True
    assert ["builder.getOrCreate"] in out["calls"]


def test_foreign_active_session_is_stopped_and_replaced(run_standin):
    out = run_standin(snippet('''
result = {}
for variant in ("clean", "getConf", "stop"):
    SparkHelper._singleton_session = None
    foreign = SparkSession.builder.appName("foreign").config(
        conf=pyspark.SparkConf().set("spark.authenticate.secret", "FOREIGNSECRET").set("spark.x", "1")).getOrCreate()
    FAIL.clear()
    FAIL.add(variant)
    take()
    res = outcome(SparkHelper.get_or_create_session)
    FAIL.clear()
    got = take()
    result[variant] = {"outcome": res, "logs": got["logs"], "stops": [c for c in got["calls"] if c[0] == "stop"],
                       "replaced": SparkHelper._singleton_session is not None and SparkHelper._singleton_session is not foreign}
result["probes"] = len(probes)
print(json.dumps(result))
'''), env=worker_env())
    assert out["probes"] == 0
    for variant in ("clean", "getConf", "stop"):
        res = out[variant]
        assert res["outcome"] == ["ok", "SparkSession"] and res["replaced"], variant
        assert res["stops"] == [["stop", "foreign"]], variant
        assert res["logs"][1] == ["WARNING", "There is an active Spark session, will stop existing session and re-create", False]
        assert "FOREIGNSECRET" not in json.dumps(res["logs"])
    assert out["clean"]["logs"][2] == [
        "DEBUG", "Existing Spark session conf:\n[('spark.authenticate.secret', '*****'), ('spark.x', '1')]", False]
    assert out["getConf"]["logs"][2] == ["WARNING", "Could not read existing Spark session", True]
    assert out["stop"]["logs"][3] == ["WARNING", "Could not stop existing Spark session", True]


def test_refusals_and_failures_store_nothing(run_standin):
    out = run_standin(snippet('''
import types
result = {}
real_state = ck.basestate_glbl

def attempt(name, state=None, ports=False, fail=(), **kwargs):
    global PORTS_TAKEN
    PORTS_TAKEN = ports
    ck.basestate_glbl = state or real_state
    SparkHelper._singleton_session = None
    SparkHelper._executing_in_user_session = "before"
    FAIL.clear(); FAIL.update(fail)
    take()
    res = outcome(SparkHelper.get_or_create_session, **kwargs)
    FAIL.clear()
    got = take()
    result[name] = {"outcome": res, "stored": SparkHelper._singleton_session is not None,
                    "flag": SparkHelper._executing_in_user_session,
                    "built": ["builder.getOrCreate"] in got["calls"], "probes": len(probes)}
    probes.clear()

def pod(**kw):
    base = dict(is_k8s=True, k8s_worker_node_instance_id="i-7", distributed_conf_dict=None, k8s_namespace="ns")
    base.update(kw)
    return types.SimpleNamespace(**base)

attempt("ports-taken", ports=True, executing_in_user_session=False)
attempt("ports-taken-off-k8s", state=pod(is_k8s=False, k8s_worker_node_instance_id=None), ports=True)
attempt("off-k8s", state=pod(is_k8s=False))
# A foreign session is stopped even when the call then fails.
foreign = SparkSession.builder.appName("foreign").getOrCreate()
attempt("off-k8s-foreign", state=pod(is_k8s=False))
result["off-k8s-foreign"]["foreign_stopped"] = foreign.sparkContext._jsc is None
attempt("no-instance-id", state=pod(k8s_worker_node_instance_id=None))
attempt("settings-not-an-object", state=pod(distributed_conf_dict=[1, 2]))
attempt("extra-not-a-dict", extra_conf_dict=[("a", "b")])
attempt("user-dict-subclass", user_conf_dict=__import__("collections").OrderedDict())
attempt("build-fails", fail={"getOrCreate"})
attempt("option-fails", fail={"set_option"})
after = SparkHelper._singleton_session
take()
result["option-fails"]["next_call_reuses"] = SparkHelper.get_or_create_session() is after
result["option-fails"]["next_call_builds"] = ["builder.getOrCreate"] in take()["calls"]
print(json.dumps(result))
'''), env=worker_env("i-7"))

    busy = ("SparkError", "There is already a Spark session active on this Worker (i-7), running on another process. "
            "Please shut down the other process, delete the other Spark session (e.g. by closing an active "
            "worksheet), or start a new separate Worker.")
    off = ("SparkError", "Spark currently only runs on Tarvena AI Kubernetes Workers")
    expected = {
        "ports-taken": (busy, False),
        "ports-taken-off-k8s": (("SparkError", busy[1].replace("(i-7)", "(None)")), True),
        "off-k8s": (off, True),
        "off-k8s-foreign": (off, True),
        "no-instance-id": (("AssertionError", "No Kubernetes instance id found"), True),
        "settings-not-an-object": (("TypeError", "Argument 'distributed_conf_dict' has incorrect type "
                                                 "(expected dict, got list)"), True),
        "extra-not-a-dict": (("TypeError", "Argument 'extra_conf_dict' has incorrect type (expected dict, got list)"),
                             "before"),
        "user-dict-subclass": (("TypeError", "Argument 'user_conf_dict' has incorrect type "
                                             "(expected dict, got collections.OrderedDict)"), "before"),
        "build-fails": (("RuntimeError", "getOrCreate failed"), True),
        "option-fails": (("RuntimeError", "set_option failed"), True),
    }
    for name, ((kind, text), flag) in expected.items():
        res = out[name]
        assert res["outcome"] == ["error", kind, text], name
        assert res["flag"] == flag, name
        assert res["stored"] is (name == "option-fails"), name
    assert out["ports-taken"]["probes"] == 1 and out["off-k8s-foreign"]["probes"] == 0
    assert out["off-k8s-foreign"]["foreign_stopped"] is True
    assert out["extra-not-a-dict"]["probes"] == 0 and not out["extra-not-a-dict"]["built"]
    assert out["option-fails"]["next_call_reuses"] and not out["option-fails"]["next_call_builds"]


def test_upkeep_hadoop_settings_job_description_and_delete(run_standin):
    out = run_standin(snippet('''
result = {}
# No session yet: one is created with the defaults, so nothing is logged.
result["job_before"] = outcome(SparkHelper.update_dist_engine_job_description, "d0")
s = SparkHelper.update_hadoop_conf({"fs.s3a.endpoint": "http://e", "n": 5, "b": True, "fs.s3a.access.key": None})
got = take()
result["created"] = s is SparkHelper._singleton_session and ["builder.getOrCreate"] in got["calls"]
result["hadoop"] = [c[1:] for c in got["calls"] if c[0] == "hadoop.set"]
result["logs_in_user_session"] = [e for e in got["logs"] if e[1].startswith("Updating")]
# Outside a user session the settings are listed, credentials masked.
SparkHelper._executing_in_user_session = False
SparkHelper.update_hadoop_conf({"fs.s3a.secret.key": "SKVALUE", "fs.s3a.path.style.access": "true", "k": None})
result["listing"] = take()["logs"]
SparkHelper.update_hadoop_conf({})
result["empty"] = take()["logs"]
SparkHelper.update_dist_engine_job_description("nightly load")
result["job"] = [c for c in take()["calls"] if c[0] == "setJobDescription"]
SparkHelper.delete_session()
result["delete1"] = take()
SparkHelper.delete_session()
result["delete2"] = take()["logs"]
result["job_after"] = outcome(SparkHelper.update_dist_engine_job_description, "d1")
# Stopping fails: warned, forgotten all the same.
SparkHelper.get_or_create_session()
FAIL.add("stop")
take()
result["delete_fails"] = [outcome(SparkHelper.delete_session), take()["logs"], SparkHelper._singleton_session is None]
FAIL.clear()
result["refused"] = outcome(SparkHelper.update_hadoop_conf, None)
print(json.dumps(result))
'''), env=worker_env())

    assert out["job_before"] == ["error", "AssertionError", "No Spark session found"]
    assert out["created"] is True
    assert out["hadoop"] == [["fs.s3a.endpoint", "http://e"], ["n", "5"], ["b", "True"]]
    assert out["logs_in_user_session"] == []
    assert out["listing"][2:] == [["DEBUG", "Updating Spark hadoop context with config:\n"
                                   "fs.s3a.secret.key: *****\nfs.s3a.path.style.access: true\nk: None\n", False]]
    assert out["empty"][2:] == [["DEBUG", "Updating Spark hadoop context with config:\n", False]]
    assert out["job"] == [["setJobDescription", "nightly load"]]
    assert [c for c in out["delete1"]["calls"] if c[0] == "stop"] == [["stop", "tarvena-spark-i-123"]]
    assert out["delete1"]["logs"] == [["INFO", "Deleted Spark session", False]]
    assert out["delete2"] == [["INFO", "There is no existing Spark session created by Tarvena AI. If you manually "
                                       "created a Spark session, you can call stop() method of the session object.", False]]
    assert out["job_after"] == ["error", "AssertionError", "No Spark session found"]
    res, logs, forgotten = out["delete_fails"]
    assert res == ["ok", None] and forgotten is True
    assert logs == [["WARNING", "Issue stopping Spark session.", True], ["INFO", "Deleted Spark session", False]]
    assert out["refused"] == ["error", "TypeError", "Argument 'conf_dict' has incorrect type (expected dict, got NoneType)"]
