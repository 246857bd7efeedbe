"""The settings folder, the two settings files, the shared instance at load."""
import configparser
import filecmp
import os
import stat
from pathlib import Path

import pytest

from tarvenacore import basesettings
from tarvenacore.basesettings import ConfBase, CoreConf
from settings_helpers import PRELOAD
from unprivileged import require_other_users_load_the_package

SHIPPED = Path(basesettings.__file__).parent / "data" / "core.conf"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_import_in_an_empty_home_creates_the_settings_folder(run_py, isolated_env):
    res = run_py("""
        import tarvenacore.journaldesk, tarvenacore.basesettings as b
        from tarvenacore.basesettings import basesettings_glbl as g1
        import importlib
        print(g1 is importlib.import_module("tarvenacore.basesettings").basesettings_glbl)
        print(g1.get_conf_file_name(), g1.get_default_config_file_path())
    """).check()
    same, paths = res.stdout.splitlines()
    assert same == "True"
    assert paths == f"core.conf {SHIPPED}"
    home = isolated_env / ".tarvena"
    assert mode(home) == 0o700
    assert (home / "logs").is_dir()
    assert mode(home / "core.conf") == 0o600
    assert filecmp.cmp(home / "core.conf", SHIPPED, shallow=False)
    # the logging module made the folder, so the store made no other sub-folder
    assert sorted(p.name for p in home.iterdir()) == ["core.conf", "logs"]


def test_every_property_reads_the_shipped_defaults(run_py):
    res = run_py("""
        from tarvenacore.basesettings import basesettings_glbl as g
        print(repr((g.cloud__upload_chunk_mb, g.cloud__download_chunk_mb, g.cloud__default_cpu_node_disk_size,
                    g.cloud__default_gpu_node_disk_size, g.cloud__latest_node_number,
                    g.cloud__default_config_index, g.cloud_default_config, g.cloud_config_list,
                    g.k8s__default_region_key, g.get_k8s_config_list(), g.proxy_enabled,
                    g.network__bypass_ssl_verification, g.get_requests_proxy_settings(), g.cnt_eng,
                    g.development_settings__use_development_ami,
                    g.development_settings__profiler_node_second, g.org_config__refresh_interval_in_minutes,
                    g.cloud__local_container_enabled, g.cloud__preview_saas,
                    g.cloud__always_wait_until_cloud_vendor_ready, g.cloud__never_wait_until_cloud_vendor_ready,
                    g.cloud__google_maps_api_key, len(g.linkstore_confs.linkstore_conf_list))))
    """).check()
    assert res.stdout.strip() == repr((10, 10, 100, 200, 0, -1, None, [], "", [], False, False, (None, True),
                                       "docker", False, 0, 1440, False, False, False, False, "", 0))
    assert res.stderr == ""


def test_missing_default_file_fails_the_load(run_py, isolated_env):
    res = run_py("""
        import tarvenacore
        tarvenacore.__file__ = "/nonexistent/tarvenacore/__init__.py"
        import tarvenacore.basesettings
    """)
    assert res.returncode != 0
    assert ("FileNotFoundError: Configuration file /nonexistent/tarvenacore/data/core.conf cannot be found."
            in res.stderr)
    assert not (isolated_env / ".tarvena" / "core.conf").exists()


def test_load_order_of_what_the_store_needs(run_py):
    res = run_py("""
        import sys, tarvenacore.basesettings
        print([m for m in sys.modules if m.startswith("tarvenacore.")])
    """).check()
    loaded = eval(res.stdout.strip())
    needed = ["tarvenacore.journaldesk", "tarvenacore.api_k8s", "tarvenacore.basekinds", "tarvenacore.util"]
    assert [m for m in loaded if m in needed] == needed
    assert loaded.index("tarvenacore.util") < loaded.index("tarvenacore.basesettings")
    assert "tarvenacore.conf_model" not in loaded  # first read of the saved connections loads it


def test_load_failure_is_raised_as_itself(run_py, isolated_env):
    res = run_py("""
        import sys, tarvenacore
        tarvenacore.__file__ = "/nonexistent/tarvenacore/__init__.py"
        try:
            import tarvenacore.basesettings
        except FileNotFoundError as e:
            print(repr(e), e.__cause__, "tarvenacore.basesettings" in sys.modules)
    """).check()
    assert res.stdout.strip() == ("FileNotFoundError('Configuration file /nonexistent/tarvenacore/data/core.conf "
                                  "cannot be found.') None False")


def test_no_home_folder_fails_the_load_and_creates_nothing(run_py, open_home):
    """Under a user id without a password entry and without HOME: no "~" folder in the working folder."""
    require_other_users_load_the_package()
    work = open_home / "work"
    work.mkdir()
    os.chmod(work, 0o777)
    res = run_py(PRELOAD + f"""
import tarvenacore.journaldesk  # sets up logging in the test's home first
del os.environ["HOME"]
os.chdir({str(work)!r})
os.setgid(54321); os.setuid(54321)
try:
    import tarvenacore.basesettings
except RuntimeError as e:
    print("refused:", e)
print(os.listdir("."), "tarvenacore.basesettings" in sys.modules)
""").check()
    assert res.stdout.splitlines() == ["refused: Could not determine home directory.", "[] False"]
    assert list(work.iterdir()) == []


@pytest.mark.parametrize("module", ["tarvenacore.api_k8s", "tarvenacore.util"])
def test_a_record_that_cannot_be_loaded_fails_the_load(run_py, isolated_env, module):
    res = run_py(f"""
        import sys
        sys.modules["{module}"] = None
        import tarvenacore.basesettings
    """)
    assert res.returncode != 0 and "ModuleNotFoundError" in res.stderr
    assert not (isolated_env / ".tarvena" / "core.conf").exists()


def test_shipped_defaults_hold_every_key_the_getters_fall_back_to(core_with, core_file, core_log):
    core = core_with("")
    values = [getattr(core, name) for name in (
        "cloud__upload_chunk_mb", "cloud__download_chunk_mb", "cloud__default_cpu_node_disk_size",
        "cloud__default_gpu_node_disk_size", "cloud__default_config_index", "k8s__default_region_key",
        "cloud__latest_node_number", "org_config__refresh_interval_in_minutes", "org_config__hash_value",
        "org_config__last_check_date", "cloud__always_wait_until_cloud_vendor_ready",
        "cloud__never_wait_until_cloud_vendor_ready", "network__proxy_host", "network__proxy_port",
        "network__proxy_user", "network__proxy_pwd", "network__proxy_custom_ssh",
        "network__bypass_ssl_verification", "network__aws_custom_vpc", "network__aws_custom_subnet",
        "container__engine", "cloud__local_container_enabled", "cloud__preview_saas",
        "cloud__google_maps_api_key")]
    assert None not in values
    assert not [m for m in core_log.lines() if not m.startswith("[")]
    assert not [m for m in core_log.lines() if m.startswith("Could not")]
    # every read filled its key from the shipped file into the user's file
    shipped = configparser.ConfigParser()
    shipped.read(SHIPPED)
    user = configparser.ConfigParser()
    user.read(core_file)
    for section in ("cloud", "k8s", "network", "container", "org_config"):
        assert dict(user[section]) == dict(shipped[section])
    for section in shipped.sections():
        assert all(shipped[section][key] is not None for key in shipped[section])


def test_store_creates_missing_folder_with_sub_folders(make_store, isolated_env, user_file):
    store = make_store("[a]\nx = 1\n")
    home = isolated_env / ".tarvena"
    assert sorted(p.name for p in home.iterdir()) == ["instances", "key_pairs", "logs", "test.conf"]
    assert mode(home) == 0o700 and mode(user_file) == 0o600
    assert user_file.read_text() == "[a]\nx = 1\n"
    assert list(store.__dict__)[:5] == ["default_config", "config", "write_lock", "raise_validation_error",
                                        "validation_error"]
    assert store.raise_validation_error is False and store.validation_error == ""


def test_existing_folder_is_not_completed(make_store, isolated_env):
    (isolated_env / ".tarvena").mkdir()
    store = make_store("[a]\n")
    home = isolated_env / ".tarvena"
    assert store.get_config_dir() == str(home)
    assert not (home / "logs").exists() and not (home / "key_pairs").exists()
    assert store.get_key_pairs_dir() == str(home / "key_pairs") and (home / "key_pairs").is_dir()
    assert store.get_instances_dir() == str(home / "instances") and (home / "instances").is_dir()
    assert not (home / "logs").exists()


def test_existing_user_file_is_kept_and_a_deleted_one_recopied(make_store, user_file):
    store = make_store("[a]\nx = 1\n", "[a]\nx = 2\n")
    assert store.config["a"]["x"] == "2"
    assert user_file.read_text() == "[a]\nx = 2\n"
    user_file.unlink()
    assert store.get_config_file_path() == str(user_file)
    assert user_file.read_text() == "[a]\nx = 1\n" and mode(user_file) == 0o600


def test_missing_default_file(tmp_path, isolated_env):
    cls = type("NoDefault", (ConfBase,), {"get_default_config_dir": lambda self: str(tmp_path / "none"),
                                          "get_conf_file_name": lambda self: "x.conf"})
    with pytest.raises(FileNotFoundError) as info:
        cls()
    assert str(info.value) == f"Configuration file {tmp_path / 'none' / 'x.conf'} cannot be found."
    assert not (isolated_env / ".tarvena").exists()
    # the path operation alone touches nothing
    store = cls.__new__(cls)
    assert store.get_default_config_file_path() == str(tmp_path / "none" / "x.conf")


def test_abstract_operations_are_required(tmp_path):
    with pytest.raises(TypeError):
        ConfBase()
    half = type("Half", (ConfBase,), {"get_conf_file_name": lambda self: "x.conf"})
    with pytest.raises(TypeError):
        half()


def test_class_constants():
    assert (ConfBase.CONFIG_DIR, ConfBase.LOG_DIR, ConfBase.INSTANCES_DIR, ConfBase.KEY_PAIRS_DIR) == (
        ".tarvena", "logs", "instances", "key_pairs")
    assert ConfBase.logger.name == "tarvena.core"
    assert basesettings.BASESETTINGS == "core.conf"
    assert issubclass(CoreConf, ConfBase)


@pytest.mark.parametrize("content, reason", [
    ("[network]\nproxy_pwd = s3cret\nthis line s3cret breaks\n", "ParsingError, line 3"),
    ("proxy_pwd = s3cret\n", "MissingSectionHeaderError, line 1"),
    ("[cloud]\nupload_chunk_mb = 5\n[cloud]\n", "DuplicateSectionError, line 3"),
    (b"[cloud]\nx = \xff\xfe\n", "UnicodeDecodeError"),
])
def test_unparsable_user_file_never_fails_the_import(run_py, isolated_env, content, reason):
    home = isolated_env / ".tarvena"
    home.mkdir()
    path = home / "core.conf"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    before = path.read_bytes()
    res = run_py("""
        from tarvenacore.basesettings import basesettings_glbl as g
        print(g.cloud__upload_chunk_mb, g.cloud__latest_node_number, g.network__proxy_pwd == "")
        try:
            g.cnt_eng = "podman"
        except PermissionError as e:
            print("refused:", e)
        print(g.cnt_eng)
    """).check()
    out = res.stdout.splitlines()
    assert out[0] == (f"WARNING: Could not read {path} ({reason}); using the default settings. "
                      "The file is left unchanged until it is repaired or removed.")
    assert out[1] == "10 0 True"
    assert out[2].startswith(f"refused: Settings file {path} could not be read")
    assert out[3] == "podman"  # the change lives in memory only
    assert path.read_bytes() == before
    assert "s3cret" not in res.stdout + res.stderr
    assert "s3cret" not in (home / "logs" / "tarvena.log").read_text()


def test_unreadable_user_file_is_kept(run_py, open_home):
    """Under another user id: core.conf exists but cannot be opened."""
    require_other_users_load_the_package()
    home = open_home / ".tarvena"
    (home / "logs").mkdir(parents=True)
    os.chown(home, 65534, 65534)
    os.chown(home / "logs", 65534, 65534)
    path = home / "core.conf"
    path.write_text("[container]\nengine = podman\n")
    os.chmod(path, 0o600)  # root's file, unreadable for nobody
    res = run_py(PRELOAD + """
os.setgid(65534); os.setuid(65534)
from tarvenacore.basesettings import basesettings_glbl as g
print(g.cnt_eng)
try:
    g.cnt_eng = "other"
except PermissionError:
    print("refused")
""", home=open_home).check()
    lines = res.stdout.splitlines()
    assert lines[0] == (f"WARNING: Could not read {path} (Permission denied); using the default settings. "
                        "The file is left unchanged until it is repaired or removed.")
    assert lines[1:] == ["docker", "refused"]
    assert path.read_text() == "[container]\nengine = podman\n"


def test_log_path(core, isolated_env, tmp_path, monkeypatch):
    assert core.log_path == str(isolated_env / ".tarvena" / "logs" / "tarvena.log")
    monkeypatch.setenv("HOME", "/home/ana")
    assert core.log_path == "/home/ana/.tarvena/logs/tarvena.log"


def test_current_username(core, monkeypatch, core_log):
    for var in ("LOGNAME", "USER", "LNAME", "USERNAME"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("USER", "ana")
    assert core.current_username == "ana"
    assert core_log.entries == []


def test_current_username_without_a_user_entry(run_py):
    res = run_py(PRELOAD + """
import logging
from tarvenacore.basesettings import basesettings_glbl as g
got = []
class H(logging.Handler):
    def emit(self, r): got.append((r.levelname, r.getMessage(), bool(r.exc_info)))
logging.getLogger("tarvena.core").addHandler(H())
for var in ("LOGNAME", "USER", "LNAME", "USERNAME"):
    os.environ.pop(var, None)
os.setuid(54321)
print(g.current_username, got)
""").check()
    assert res.stdout.splitlines()[-1] == "tarvena_ai [('ERROR', 'Could not run getpass', True)]"
