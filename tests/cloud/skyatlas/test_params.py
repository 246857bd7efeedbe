"""AdditionalParams: what a new worker inherits from the client, and the setters."""
import base64

import pytest

from tarvenacore import skyatlas
from tarvenacore.basesettings import CoreConf
from tarvenacore.skyatlas import AdditionalParams


@pytest.fixture
def client(isolated_env, monkeypatch):
    """client(core_conf_text, log_level=None, modules=None): the client settings a new set reads."""

    def make(core_conf="", log_level=None, modules=None):
        folder = isolated_env / ".tarvena"
        folder.mkdir(exist_ok=True)
        (folder / "core.conf").write_text(core_conf, encoding="utf-8")
        monkeypatch.setattr(skyatlas, "basesettings_glbl", CoreConf())
        for name, value in (("TRV_LOG_LEVEL", log_level), ("TRV_MODULES_LOG_LEVEL", modules)):
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)

    return make


BYPASS_AND_MAPS = "[network]\nbypass_ssl_verification = true\n[cloud]\ngoogle_maps_api_key = AIza-k\n"


@pytest.mark.parametrize("core_conf, log_level, modules, expected", [
    ("", None, None, {}),
    ("", "INFO", None, {}),
    ("", "DEBUG", None, {"TRV_LOG_LEVEL": "DEBUG"}),
    ("", "info", None, {"TRV_LOG_LEVEL": "info"}),  # the comparison is case-sensitive
    ("", None, "urllib3=ERROR", {"TRV_MODULES_LOG_LEVEL": "urllib3=ERROR"}),
    (BYPASS_AND_MAPS, "WARNING", "a=DEBUG",
     {"TRV_LOG_LEVEL": "WARNING", "TRV_MODULES_LOG_LEVEL": "a=DEBUG", "bypass_ssl_verification": True,
      "GOOGLE_MAPS_API_KEY": "AIza-k"}),
])
def test_constructor_picks_up_client_settings(client, core_conf, log_level, modules, expected):
    client(core_conf, log_level, modules)
    d = AdditionalParams().to_dict()
    assert d == expected
    assert list(d) == list(expected)  # keys in the order they were written


def test_initial_dict_is_used_itself_and_constructor_keys_overwrite(client):
    client("", log_level="DEBUG")
    initial = {"TRV_LOG_LEVEL": "ERROR", "GOOGLE_MAPS_API_KEY": "mine", "x": 1}
    params = AdditionalParams(initial)
    assert params.to_dict() is initial
    # the local level replaces the caller's; the maps key stays (no key in the settings)
    assert initial == {"TRV_LOG_LEVEL": "DEBUG", "GOOGLE_MAPS_API_KEY": "mine", "x": 1}
    assert list(initial) == ["TRV_LOG_LEVEL", "GOOGLE_MAPS_API_KEY", "x"]

    client("")
    kept = {"TRV_LOG_LEVEL": "ERROR"}
    AdditionalParams(initial_dict=kept)
    assert kept == {"TRV_LOG_LEVEL": "ERROR"}  # INFO locally: the caller's entry stays


def test_to_dict_is_live_and_setters_write_through_set(client):
    client("")
    params = AdditionalParams()
    d = params.to_dict()
    params.set("a", 1)
    params.set("b", 2)
    params.set("a", 3)
    params.set_image_pull_policy("IfNotPresent")
    params.set_distributed_conf_dict(conf := {"workers": 2})
    assert d is params.to_dict()
    assert d == {"a": 3, "b": 2, "image_pull_policy": "IfNotPresent", "distributed_conf_dict": conf}
    assert list(d) == ["a", "b", "image_pull_policy", "distributed_conf_dict"]
    assert d["distributed_conf_dict"] is conf

    seen = []

    class Recording(AdditionalParams):
        def set(self, key, value):
            seen.append(key)
            super().set(key, value)

    r = Recording({})
    r.set_startup_script("x")
    r.set_image_pull_policy("Never")
    r.set_bypass_ssl_verification()
    r.set_distributed_conf_dict({})
    assert seen == ["startup_script_b64", "image_pull_policy", "bypass_ssl_verification", "distributed_conf_dict"]


@pytest.mark.parametrize("script", ["", "echo hi", "echo 'Grüße, 東京' && exit 0\n"])
def test_startup_script_is_base64_of_utf8(client, script):
    client("")
    params = AdditionalParams()
    params.set_startup_script(script)
    stored = params.to_dict()["startup_script_b64"]
    assert isinstance(stored, str)
    assert stored == base64.b64encode(script.encode("utf-8")).decode("ascii")
    assert base64.b64decode(stored).decode("utf-8") == script


def test_bypass_setter_stores_its_argument_over_the_constructors_value(client):
    client(BYPASS_AND_MAPS)
    params = AdditionalParams()
    assert params.to_dict()["bypass_ssl_verification"] is True
    params.set_bypass_ssl_verification()
    assert params.to_dict()["bypass_ssl_verification"] is False
    params.set_bypass_ssl_verification(bypass="yes")
    assert params.to_dict()["bypass_ssl_verification"] == "yes"


@pytest.mark.parametrize("policy", ["always", "", "ALWAYS", "Sometimes"])
def test_unknown_pull_policy_fails_and_writes_nothing(client, policy):
    client("")
    params = AdditionalParams()
    with pytest.raises(AssertionError, match=r"^image_pull_policy must be either 'Always', 'IfNotPresent', 'Never'$"):
        params.set_image_pull_policy(policy)
    assert params.to_dict() == {}


def test_pull_policy_check_is_a_host_assertion(run_py):
    out = run_py("""
        from tarvenacore.skyatlas import AdditionalParams
        p = AdditionalParams({})
        p.set_image_pull_policy("always")
        print(p.to_dict()["image_pull_policy"])
    """, flags=["-O"]).check()
    assert out.stdout.strip() == "always"


@pytest.mark.parametrize("call, arg, expected_type", [
    (lambda v: AdditionalParams(v), "initial_dict", "dict"),
    (lambda v: AdditionalParams({}).set(v, 1), "key", "str"),
    (lambda v: AdditionalParams({}).set_startup_script(v), "startup_script", "str"),
    (lambda v: AdditionalParams({}).set_image_pull_policy(v), "policy", "str"),
    (lambda v: AdditionalParams({}).set_distributed_conf_dict(v), "distributed_conf_dict", "dict"),
])
@pytest.mark.parametrize("value", [[("a", 1)], 5])
def test_wrong_argument_types_name_the_argument(client, call, arg, expected_type, value):
    client("")
    with pytest.raises(TypeError) as err:
        call(value)
    got = type(value).__name__
    assert str(err.value) == f"Argument '{arg}' has incorrect type (expected {expected_type}, got {got})"


def test_none_is_refused_where_it_is_not_allowed(client):
    client("")
    params = AdditionalParams(None)
    assert params.to_dict() == {}
    for call in (lambda: params.set(None, 1), lambda: params.set_startup_script(None),
                 lambda: params.set_distributed_conf_dict(None)):
        with pytest.raises(TypeError, match="got NoneType"):
            call()
    assert params.to_dict() == {}


@pytest.mark.parametrize("member, shown", [
    ("__init__", {"initial_dict": dict | None, "return": None}),
    ("set", {"key": str}),
    ("set_startup_script", {"startup_script": str}),
    ("set_image_pull_policy", {"policy": str}),
    ("set_bypass_ssl_verification", {"bypass": bool}),
    ("set_distributed_conf_dict", {"distributed_conf_dict": dict}),
    ("to_dict", {"return": dict}),
])
def test_declared_types_are_shown_at_run_time(member, shown):
    import inspect
    fn = getattr(AdditionalParams, member)
    sig = inspect.signature(fn)
    assert {n: p.annotation for n, p in sig.parameters.items() if p.annotation is not p.empty} == \
        {k: v for k, v in shown.items() if k != "return"}
    assert sig.return_annotation == shown.get("return", inspect.Signature.empty)
