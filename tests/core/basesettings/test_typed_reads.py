"""Typed reads: default fill, conversion, validation rules and their messages."""
import configparser

import pytest

from tarvenacore.basesettings import ConfBase, CoreConf
from settings_helpers import count_saves

DEFAULTS = """[cloud]
upload_chunk_mb = 10
flag = True
ratio = 0.5
name = plain
[other]
x = 1
"""
POSITIVE = (lambda v: v > 0, "Must be > 0")
AT_MOST_1000 = (lambda v: v <= 1000, "Must be <= 1000")


def written(store, user_file):
    parser = configparser.ConfigParser()
    parser.read(user_file)
    return {s: dict(parser[s]) for s in parser.sections()}


def test_present_key_is_converted_quietly(make_store, core_log):
    store = make_store(DEFAULTS, "[cloud]\nupload_chunk_mb = 42\n")
    saves = count_saves(store)
    assert store._get("cloud", "upload_chunk_mb", int, POSITIVE, AT_MOST_1000) == 42
    assert saves == [] and core_log.entries == []


def test_missing_key_is_filled_from_the_defaults(make_store, user_file, core_log):
    store = make_store(DEFAULTS, "[cloud]\nname = mine\n")
    assert store._get("cloud", "upload_chunk_mb", int) == 10
    assert core_log.lines("DEBUG") == [
        "[cloud][upload_chunk_mb] was not found in test.conf file, using default value = 10"]
    assert written(store, user_file) == {"cloud": {"name": "mine", "upload_chunk_mb": "10"}}


def test_missing_section_is_added_with_the_key(make_store, user_file):
    store = make_store(DEFAULTS, "[cloud]\nname = mine\n")
    assert store._get("other", "x", int) == 1
    assert written(store, user_file) == {"cloud": {"name": "mine"}, "other": {"x": "1"}}


@pytest.mark.parametrize("section, key, missing", [("cloud", "nope", "nope"), ("nosuch", "x", "nosuch")])
def test_key_in_neither_file(make_store, user_file, core_log, section, key, missing):
    store = make_store(DEFAULTS, "[cloud]\nname = mine\n")
    saves = count_saves(store)
    with pytest.raises(KeyError) as info:
        store._get(section, key)
    assert info.value.args == (missing,)
    assert core_log.lines() == [f"Could not find default value for [{section}][{key}]"]
    assert saves == [] and not store.config.has_option("cloud", "nope")
    assert user_file.read_text() == "[cloud]\nname = mine\n"


@pytest.mark.parametrize("text, expected", [
    ("true", True), ("TRUE", True), ("  True  ", True), ("1", False), ("yes", False), ("false", False), ("", False),
])
def test_boolean_texts(make_store, core_log, text, expected):
    store = make_store(DEFAULTS, f"[cloud]\nflag = {text}\n")
    assert store._get("cloud", "flag", bool) is expected
    assert core_log.lines("WARNING") == []


@pytest.mark.parametrize("text, key_type, expected", [
    (" 42 ", int, 42), ("1_000", int, 1000), ("-7", int, -7), (" 2.5e1 ", float, 25.0), ("inf", float, float("inf")),
    ("  padded  ", str, "  padded  "),
])
def test_conversions(make_store, text, key_type, expected):
    store = make_store(DEFAULTS, f"[cloud]\nname = {text}\n")
    # the INI reader trims a value, and the store refuses one the file would
    # not read back: put the raw text in memory straight
    configparser.ConfigParser.set(store.config, "cloud", "name", text)
    value = store._get("cloud", "name", key_type) if key_type is not str else store._get("cloud", "name")
    assert value == expected and type(value) is key_type


@pytest.mark.parametrize("text, error", [
    ("4.0", "invalid literal for int() with base 10: '4.0'"),
    ("", "invalid literal for int() with base 10: ''"),
])
def test_unconvertible_text_falls_back_in_memory(make_store, user_file, core_log, text, error):
    store = make_store(DEFAULTS, f"[cloud]\nupload_chunk_mb = {text}\n")
    saves = count_saves(store)
    assert store._get("cloud", "upload_chunk_mb", int) == 10
    assert core_log.lines("WARNING") == [
        f"Configuration error occurred while reading [cloud] upload_chunk_mb = {text} from test.conf. "
        f"Type needs to be <class 'int'>. \nUsing default value 10. \nError msg: {error}"]
    assert store.config["cloud"]["upload_chunk_mb"] == "10"
    assert saves == [] and user_file.read_text() == f"[cloud]\nupload_chunk_mb = {text}\n"


def test_rule_failure_saves_the_default(make_store, user_file, core_log):
    store = make_store(DEFAULTS, "[cloud]\nupload_chunk_mb = 0\n")
    assert store._get("cloud", "upload_chunk_mb", int, POSITIVE, AT_MOST_1000) == 10
    assert core_log.lines("WARNING") == ["[cloud] upload_chunk_mb value 0 is not valid. Must be > 0"]
    assert store.validation_error == "Must be > 0"
    assert written(store, user_file) == {"cloud": {"upload_chunk_mb": "10"}}


def test_only_the_failing_rule_is_reported(make_store, core_log):
    store = make_store(DEFAULTS, "[cloud]\nupload_chunk_mb = 1001\n")
    assert store._get("cloud", "upload_chunk_mb", int, POSITIVE, AT_MOST_1000) == 10
    assert core_log.lines("WARNING") == ["[cloud] upload_chunk_mb value 1001 is not valid. Must be <= 1000"]
    assert store.validation_error == "Must be <= 1000"
    # a later good read leaves the last failure in place
    assert store._get("cloud", "upload_chunk_mb", int, POSITIVE, AT_MOST_1000) == 10
    assert store.validation_error == "Must be <= 1000"


def test_raise_validation_error_acts_once(make_store, user_file, core_log):
    store = make_store(DEFAULTS, "[cloud]\nupload_chunk_mb = 0\n")
    store.raise_validation_error = True
    with pytest.raises(ValueError) as info:
        store._get("cloud", "upload_chunk_mb", int, POSITIVE)
    assert info.value.args == ("Must be > 0",)
    assert store.raise_validation_error is False
    assert user_file.read_text() == "[cloud]\nupload_chunk_mb = 0\n"
    core_log.records.clear()
    assert store._get("cloud", "upload_chunk_mb", int, POSITIVE) == 10
    assert core_log.entries == []


def test_default_that_breaks_its_own_rule(make_store):
    store = make_store("[cloud]\nupload_chunk_mb = 0\n", "[cloud]\nupload_chunk_mb = -3\n")
    with pytest.raises(AssertionError) as info:
        store._get("cloud", "upload_chunk_mb", int, POSITIVE)
    assert str(info.value) == (
        "Default configuration value fails validation: [cloud] upload_chunk_mb value -3 is not valid. "
        "Must be > 0. \nPlease re-install Tarvena AI to ensure configuration file integrity")
    assert store.config["cloud"]["upload_chunk_mb"] == "-3"


def test_default_that_breaks_its_own_rule_under_optimize(run_py, tmp_path):
    (tmp_path / "test.conf").write_text("[cloud]\nupload_chunk_mb = 0\n")
    res = run_py(f"""
        import os
        from tarvenacore.basesettings import ConfBase, CoreConf
        class C(ConfBase):
            def get_default_config_dir(self): return {str(tmp_path)!r}
            def get_conf_file_name(self): return "test.conf"
        c = C()
        c.config["cloud"]["upload_chunk_mb"] = "-3"
        print(c._get("cloud", "upload_chunk_mb", int, (lambda v: v > 0, "Must be > 0")))
        print(open(c.get_config_file_path()).read().split())
    """, flags=["-O"]).check()
    assert res.stdout.splitlines()[-2:] == ["0", "['[cloud]', 'upload_chunk_mb', '=', '0']"]


def test_unsupported_key_type(make_store, core_log):
    store = make_store(DEFAULTS)
    with pytest.raises(SystemError) as info:
        store._get("cloud", "name", list)
    assert str(info.value) == "Unsupported key_type: <class 'list'>"
    assert len(core_log.lines("WARNING")) == 1


@pytest.mark.parametrize("value", ["pQzx%ty", "pQzx%(ty)s", "%(missing)s"])
def test_values_that_do_not_interpolate_are_read_as_they_stand(make_store, core_log, value):
    # a file written by hand, or by a store that did not keep user texts apart from the interpolation
    store = make_store(DEFAULTS, f"[network]\npwd = {value}\n[c_0]\nsecret_key = {value}\n")
    assert store._get("network", "pwd") == value
    assert store._get_section_list("c_") == [{"secret_key": value}]
    assert core_log.lines() == []


def test_interpolation_and_defaults_section_are_honoured(make_store):
    store = make_store(DEFAULTS, "[DEFAULT]\nbase = 7\n[cloud]\nupload_chunk_mb = %(base)s5\nname = 50%%\n[other]\n")
    assert store._get("cloud", "upload_chunk_mb", int) == 75
    assert store._get("cloud", "name") == "50%"
    assert store._get("other", "base", int) == 7  # the user's section takes it from DEFAULT


@pytest.mark.parametrize("value, key_type, expected", [
    ("7", int, 7), (True, bool, True), (False, bool, False), (5, int, 5), (2.0, float, 2.0), ("x", str, "x"),
    (" TRUE ", bool, True), ("on", bool, False),
])
def test_convert_key_value(value, key_type, expected):
    result = ConfBase._convert_key_value(value, key_type)
    assert result == expected and type(result) is key_type


def test_convert_key_value_errors():
    with pytest.raises(ValueError):
        ConfBase._convert_key_value("abc", int)
    with pytest.raises(ValueError):
        ConfBase._convert_key_value("abc", float)
    with pytest.raises(SystemError, match=r"^Unsupported key_type: <class 'dict'>$"):
        ConfBase._convert_key_value("abc", dict)


@pytest.mark.parametrize("section, expected", [
    ({"k0": "a", "k1": "b", "k3": "d"}, ["a", "b"]),
    ({}, []),
    ({"k1": "b"}, []),
])
def test_get_list(section, expected):
    assert ConfBase._get_list(section, "k{}") == expected


FROM_GET = {int: 777, str: "from-get", float: 2.5, bool: True}


class OwnGet(CoreConf):
    """Answers every typed read itself and records how it was asked."""

    def __init__(self):
        super().__init__()
        self.asked = []

    def _get(self, section, key, key_type=str, *rules):
        self.asked.append((section, key, key_type, len(rules)))
        if (section, key) == ("connections", "data"):
            holder = pytest.importorskip("tarvenacore.conf_model").DefinedConnectionConfigurations
            return holder(linkstore_conf_list=[]).to_base64_str()
        return FROM_GET[key_type]


@pytest.mark.parametrize("prop, section, key, key_type, rules", [
    ("cloud__upload_chunk_mb", "cloud", "upload_chunk_mb", int, 2),
    ("cloud__download_chunk_mb", "cloud", "download_chunk_mb", int, 2),
    ("cloud__default_cpu_node_disk_size", "cloud", "default_cpu_node_disk_size", int, 2),
    ("cloud__default_gpu_node_disk_size", "cloud", "default_gpu_node_disk_size", int, 2),
    ("cloud__default_config_index", "cloud", "default_config", int, 0),
    ("k8s__default_region_key", "k8s", "default_region_key", str, 0),
    ("cloud__latest_node_number", "cloud", "latest_node_number", int, 0),
    ("org_config__refresh_interval_in_minutes", "org_config", "refresh_interval", int, 0),
    ("org_config__hash_value", "org_config", "hash_value", str, 0),
    ("org_config__last_check_date", "org_config", "last_check_date", float, 0),
    ("cloud__always_wait_until_cloud_vendor_ready", "cloud", "always_wait_until_cloud_vendor_ready", bool, 0),
    ("cloud__never_wait_until_cloud_vendor_ready", "cloud", "never_wait_until_cloud_vendor_ready", bool, 0),
    ("network__proxy_host", "network", "proxy_host", str, 0),
    ("network__proxy_port", "network", "proxy_port", str, 0),
    ("network__proxy_user", "network", "proxy_user", str, 0),
    ("network__proxy_pwd", "network", "proxy_pwd", str, 0),
    ("network__proxy_custom_ssh", "network", "proxy_custom_ssh", str, 0),
    ("network__bypass_ssl_verification", "network", "bypass_ssl_verification", bool, 0),
    ("network__aws_custom_vpc", "network", "aws_custom_vpc", str, 0),
    ("network__aws_custom_subnet", "network", "aws_custom_subnet", str, 0),
    ("container__engine", "container", "engine", str, 0),
    ("cloud__local_container_enabled", "cloud", "local_container_enabled", bool, 0),
    ("cloud__preview_saas", "cloud", "preview_saas", bool, 0),
    ("cloud__google_maps_api_key", "cloud", "google_maps_api_key", str, 0),
])
def test_getters_read_through_the_stores_own_get(isolated_env, prop, section, key, key_type, rules):
    core = OwnGet()
    assert getattr(core, prop) == FROM_GET[key_type]
    assert core.asked == [(section, key, key_type, rules)]


def test_saved_connections_read_through_the_stores_own_get(isolated_env):
    core = OwnGet()
    core._save_value("connections", "data", "not-base64-at-all!")
    assert core.linkstore_confs.linkstore_conf_list == []
    assert core.asked == [("connections", "data", str, 0)]
