"""[cloud], [container], [development_settings] and [org_config] of CoreConf, and the value types
that the setters take."""
import configparser

import pytest

from settings_helpers import count_saves


def stored(core_file, section, key):
    parser = configparser.ConfigParser()
    parser.read(core_file)
    return parser.get(section, key, fallback=None)


@pytest.mark.parametrize("prop, key, value, expected, warning", [
    ("cloud__upload_chunk_mb", "upload_chunk_mb", "1000", 1000, None),
    ("cloud__upload_chunk_mb", "upload_chunk_mb", "1001", 10, "Must be <= 1000"),
    ("cloud__upload_chunk_mb", "upload_chunk_mb", "0", 10, "Must be > 0"),
    ("cloud__download_chunk_mb", "download_chunk_mb", "1", 1, None),
    ("cloud__download_chunk_mb", "download_chunk_mb", "1001", 10, "Must be <= 1000"),
    ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", "20", 20, None),
    ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", "19", 100, "Must be >= 20"),
    ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", "100001", 100, "Must be <= 100000"),
    ("cloud__default_gpu_node_disk_size", "default_gpu_node_disk_size", "60", 60, None),
    ("cloud__default_gpu_node_disk_size", "default_gpu_node_disk_size", "59", 200, "Must be >= 60"),
    ("cloud__default_gpu_node_disk_size", "default_gpu_node_disk_size", "100000", 100000, None),
])
def test_tested_numbers(core_with, core_file, core_log, prop, key, value, expected, warning):
    core = core_with(f"[cloud]\n{key} = {value}\n")
    assert getattr(core, prop) == expected
    warnings = core_log.lines("WARNING")
    if warning:
        assert warnings == [f"[cloud] {key} value {value} is not valid. {warning}"]
        assert stored(core_file, "cloud", key) == str(expected)
    else:
        assert warnings == []


def test_disk_size_floor_applies_however_obtained(run_py, isolated_env):
    """Under -O a default that breaks the lower bound still comes back as the floor."""
    (isolated_env / ".tarvena").mkdir()
    (isolated_env / ".tarvena" / "core.conf").write_text(
        "[cloud]\ndefault_cpu_node_disk_size = 5\ndefault_gpu_node_disk_size = 5\n")
    res = run_py("""
        from tarvenacore.basesettings import basesettings_glbl as g
        for key in ("default_cpu_node_disk_size", "default_gpu_node_disk_size"):
            g.default_config["cloud"][key] = "5"
        print(g.cloud__default_cpu_node_disk_size, g.cloud__default_gpu_node_disk_size)
    """, flags=["-O"]).check()
    assert res.stdout.splitlines()[-1] == "20 60"


@pytest.mark.parametrize("prop", ["cloud__local_container_enabled", "cloud__preview_saas",
                                  "cloud__always_wait_until_cloud_vendor_ready",
                                  "cloud__never_wait_until_cloud_vendor_ready"])
def test_switches(core_with, prop):
    key = prop.split("__", 1)[1]
    assert getattr(core_with(f"[cloud]\n{key} = TRUE\n"), prop) is True
    core = core_with("[other]\n")
    core.default_config.remove_section("cloud")
    assert getattr(core, prop) is False   # unreadable: False, no error


def test_local_container_switch_setter(core_with, core_file):
    core = core_with("[other]\n")
    core.default_config.remove_section("cloud")
    saves = count_saves(core)
    core.cloud__local_container_enabled = False      # reads False already
    assert saves == []
    core.cloud__local_container_enabled = True
    assert len(saves) == 1 and stored(core_file, "cloud", "local_container_enabled") == "True"
    assert core.cloud__local_container_enabled is True


def test_maps_key(core_with, core_file, core_log):
    core = core_with("[cloud]\ngoogle_maps_api_key =\n")
    saves = count_saves(core)
    core.cloud__google_maps_api_key = None
    assert saves == []
    core.cloud__google_maps_api_key = "AIza-secret"
    assert stored(core_file, "cloud", "google_maps_api_key") == "AIza-secret"
    core.cloud__google_maps_api_key = None
    assert stored(core_file, "cloud", "google_maps_api_key") == "" and len(saves) == 2
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        core.cloud__google_maps_api_key = 5
    assert all("AIza" not in m for m in core_log.lines())


def test_node_counter(core_with, core_file):
    core = core_with("[cloud]\nlatest_node_number = 41\n")
    saves = count_saves(core)
    core.increment_cloud_latest_node_number()
    assert len(saves) == 1 and stored(core_file, "cloud", "latest_node_number") == "42"
    assert core.cloud__latest_node_number == 42
    core.cloud__latest_node_number = 42
    assert len(saves) == 1
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        core.cloud__latest_node_number = True
    assert stored(core_file, "cloud", "latest_node_number") == "42"


def test_node_counter_in_neither_file(core_with, core_file):
    core = core_with("[other]\n")
    core.default_config.remove_option("cloud", "latest_node_number")
    saves = count_saves(core)
    assert core.cloud__latest_node_number == 0
    assert stored(core_file, "cloud", "latest_node_number") == "0" and len(saves) == 1
    core.increment_cloud_latest_node_number()
    assert stored(core_file, "cloud", "latest_node_number") == "1"


def test_setting_an_unreadable_counter_resets_it_first(core_with, core_file):
    core = core_with("[cloud]\nlatest_node_number = abc\n")
    core.default_config.remove_option("cloud", "latest_node_number")
    saves = count_saves(core)
    core.cloud__latest_node_number = 7
    assert len(saves) == 2 and stored(core_file, "cloud", "latest_node_number") == "7"


def test_container_engine(core_with, core_file):
    core = core_with("[container]\nengine =\n")
    assert core.container__engine == "" and core.cnt_eng == ""
    core = core_with("[other]\n")
    assert core.cnt_eng == "docker" and stored(core_file, "container", "engine") == "docker"
    saves = count_saves(core)
    core.cnt_eng = "docker"
    assert saves == []
    core.cnt_eng = "podman"
    assert len(saves) == 1 and stored(core_file, "container", "engine") == "podman"
    core.default_config.remove_section("container")
    core.config.remove_section("container")
    assert core.cnt_eng == "docker"


def test_development_image_switch_reads_the_user_file_only(core_with, core_file):
    core = core_with("[other]\n")
    before = core_file.read_text()
    assert core.development_settings__use_development_ami is False
    assert core_file.read_text() == before
    core.development_settings__use_development_ami = True
    assert stored(core_file, "development_settings", "use_development_ami") == "True"
    assert core.development_settings__use_development_ami is True
    core.development_settings__use_development_ami = False
    assert stored(core_file, "development_settings", "use_development_ami") == "False"
    for text in ("yes", "1"):
        assert core_with(f"[development_settings]\nuse_development_ami = {text}\n"
                         ).development_settings__use_development_ami is False


@pytest.mark.parametrize("text, expected", [("30", 30), (" 30 ", 30), ("abc", 0), (None, 0)])
def test_profiler_seconds(core_with, text, expected):
    user = "[development_settings]\n" + (f"profiler_node_second = {text}\n" if text is not None else "")
    core = core_with(user)
    if text == " 30 ":
        # a text the file cannot hold, put in memory straight
        configparser.ConfigParser.set(core.config, "development_settings", "profiler_node_second", " 30 ")
    assert core.development_settings__profiler_node_second == expected


def test_org_config(core_with, core_file, core_log):
    core = core_with("[other]\n")
    core.default_config.remove_section("org_config")
    saves = count_saves(core)
    assert core.org_config__refresh_interval_in_minutes == 1440
    assert core.org_config__hash_value is None and core.org_config__last_check_date is None
    assert saves == [] and not core.config.has_section("org_config")
    assert "Could not find default value for [org_config][refresh_interval]" in core_log.lines("DEBUG")
    core.org_config__refresh_interval_in_minutes = 60
    assert core.org_config__refresh_interval_in_minutes == 60
    core.org_config__hash_value = "abc"
    core.org_config__hash_value = "abc"
    assert stored(core_file, "org_config", "hash_value") == "abc" and len(saves) == 2
    core.org_config__last_check_date = 5
    core.org_config__last_check_date = 5
    assert len(saves) == 4 and stored(core_file, "org_config", "last_check_date") == "5.0"
    assert core.org_config__last_check_date == 5.0


@pytest.mark.parametrize("prop, value, expected", [
    ("network__bypass_ssl_verification", 1, "bool"),
    ("network__bypass_ssl_verification", "True", "bool"),
    ("cloud__local_container_enabled", 1, "bool"),
    ("development_settings__use_development_ami", "yes", "bool"),
    ("org_config__refresh_interval_in_minutes", "60", "int"),
    ("org_config__refresh_interval_in_minutes", True, "int"),
    ("org_config__hash_value", 5, "str"),
    ("org_config__last_check_date", "5", "float"),
    ("org_config__last_check_date", True, "float"),
    ("container__engine", None, "str"),
    ("cnt_eng", 5, "str"),
])
def test_setters_refuse_values_of_another_type(core_with, core_file, prop, value, expected):
    core = core_with("[network]\nbypass_ssl_verification = False\n")
    before = core_file.read_text()
    saves = count_saves(core)
    with pytest.raises(TypeError) as info:
        setattr(core, prop, value)
    assert str(info.value) == (f"Argument 'value' has incorrect type (expected {expected}, "
                               f"got {type(value).__name__})")
    assert saves == [] and core_file.read_text() == before
