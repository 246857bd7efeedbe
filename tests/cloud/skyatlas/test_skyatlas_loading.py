"""Loading the cloud model: names and their order, what exists once the load
ends, no network, and a load that fails on a missing outside module or name."""
import pytest

IMPORTED = [
    "base64", "os", "datetime", "hashlib", "threading", "ABC", "abstractmethod", "copy", "Enum",
    "List", "Optional", "Union", "Tuple", "cast", "Any", "uuid4", "UUID",
    "WorkerFileConnConf", "ConnConf", "ConnConfFactory", "K8sConfig", "DefinedConnectionConfiguration",
    "basesettings_glbl", "LogManager", "K8sTokenManager", "SSOError", "SysCmd",
]
DEFINED = [
    "CloudRegion", "AWSRegion", "LocalContainerRegion", "LocalRegion", "K8sRegion", "CloudRegions",
    "CloudInstanceFamily", "CloudInstanceTypeDef", "static_init", "CloudInstances", "CloudInstanceConfig",
    "CloudAuth", "LocalCloudAuth", "AWSCloudAuth", "CloudAuthFactory", "NodeState", "AdditionalParams",
    "CloudNode", "LocalCloudNode", "AWSCloudNode", "K8sCloudNode", "SecurityGroupRule", "SecurityGroupRules",
    "InstanceTemplatePayType", "MPSubscriptionType", "MpSubscription", "CpuPaygMpSubscription",
    "GpuPaygMpSubscription", "CpuByolMpSubscription", "GpuByolMpSubscription", "InstanceTemplate",
    "DefinedConnection", "LocalFileConnection", "WorkerFileConnection", "ModelsConnection",
    "WorkflowsConnection", "ExperimentConnection", "ObservabilityConnection",
]

# Any attempt to resolve a name or open a connection fails the snippet.
NO_NETWORK = """
import socket
def _refuse(*a, **k):
    raise AssertionError("network access during the load")
socket.socket.connect = _refuse
socket.socket.connect_ex = _refuse
socket.create_connection = _refuse
socket.getaddrinfo = _refuse
"""
DEAD_PROXIES = {k: "http://127.0.0.1:9" for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy")}


def test_load_without_network_builds_everything(run_py):
    res = run_py(NO_NETWORK + """
import importlib, json
import tarvenacore.skyatlas as s
names = [k for k in vars(s) if not k.startswith("__")]
again = importlib.import_module("tarvenacore.skyatlas")
print(json.dumps({
    "names": names,
    "types": len(s.CloudInstances.instance_type_list),
    "rows": len(s.CloudInstances.instance_type_def_list),
    "rules": [r.from_port for r in s.SecurityGroupRules.inbound_list],
    "cached": s.CloudRegions._region_list,
    "lock_free": not s.CloudRegions._region_list_lock.locked(),
    "states": len(s.NodeState),
    "same": again is s and again.CloudInstances.instance_type_list is s.CloudInstances.instance_type_list
            and again.CloudRegions._region_list_lock is s.CloudRegions._region_list_lock,
}))
""", env=DEAD_PROXIES).check()
    import json
    out = json.loads(res.stdout)
    assert out["names"] == IMPORTED + DEFINED
    assert out["types"] == 69 and out["rows"] == 69
    assert out["rules"] == [443, 22]
    assert out["cached"] is None and out["lock_free"]
    assert out["states"] == 10
    assert out["same"]


@pytest.mark.parametrize("module, name", [
    ("tarvenacore.conf_model", None),
    ("tarvenacore.api_base", None),
    ("tarvenacore.util", "SSOError"),
    ("tarvenacore.api_k8s", "K8sConfig"),
])
def test_missing_outside_module_or_name_fails_the_load(run_py, module, name):
    # the modules it builds on load first, so the failure is the cloud model's own import
    res = run_py(f"""
import sys, types
import tarvenacore.basesettings, tarvenacore.journaldesk, tarvenacore.passdesk, tarvenacore.socketwire
module, name = {module!r}, {name!r}
if name is None:
    sys.modules[module] = None
else:
    import importlib
    real = importlib.import_module(module)
    fake = types.ModuleType(module)
    fake.__dict__.update({{k: v for k, v in vars(real).items() if k != name and not k.startswith("__")}})
    sys.modules[module] = fake
try:
    import tarvenacore.skyatlas
except ImportError as e:
    # the module's initialisation error carries the failing import as its cause
    print("ImportError:", e, "| cause:", repr(e.__cause__))
print("loaded" if "tarvenacore.skyatlas" in sys.modules else "absent")
""").check()
    assert "ImportError:" in res.stdout
    if name:
        assert f"cannot import name '{name}' from '{module}'" in res.stdout
    assert res.stdout.strip().endswith("absent")


@pytest.mark.parametrize("name, doc", [
    ("LocalContainerRegion", "Local docker container region"),
    ("LocalRegion", "Local file system, the most primitive region"),
    ("CloudRegions", None), ("CloudInstanceFamily", None), ("CloudInstanceTypeDef", None),
    ("CloudInstances", None), ("CloudAuth", None), ("NodeState", None), ("SecurityGroupRule", None),
    ("MpSubscription", None), ("CpuPaygMpSubscription", None), ("GpuByolMpSubscription", None),
])
def test_class_documentation_texts(name, doc):
    from tarvenacore import skyatlas
    assert getattr(skyatlas, name).__doc__ == doc
