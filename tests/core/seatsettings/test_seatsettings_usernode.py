"""UserNodeConf / seatsettings_glbl: the per-user node settings file."""
import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
DEFAULT = ROOT / "tarvenacore" / "data" / "user_node.conf"


def user_copy(home):
    return Path(home) / ".tarvena" / "user_node.conf"


def write_user_copy(home, text):
    path = user_copy(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def test_shipped_default_copy():
    import configparser

    parser = configparser.ConfigParser()
    parser.read(DEFAULT, encoding="utf-8")
    assert int(parser["user_settings"]["auto_shut_down_minutes"]) > 0


def test_load_creates_exact_copy(run_py, isolated_env):
    res = run_py("""
        import os
        from tarvenacore.seatsettings import seatsettings_glbl as s, UserNodeConf
        print(s.get_conf_file_name())
        print(os.path.samefile(s.get_default_config_dir(), os.path.join(os.path.dirname(__import__('tarvenacore').__file__), "data")))
        print(s.user_settings__auto_shut_down_minutes, type(s.user_settings__auto_shut_down_minutes).__name__)
        print(repr(s.get_conf_text()))
        """).check()
    lines = res.stdout.splitlines()
    assert lines[:3] == ["user_node.conf", "True", "60 int"]
    assert user_copy(isolated_env).read_bytes() == DEFAULT.read_bytes()
    assert lines[3] == repr(DEFAULT.read_text(encoding="utf-8"))


def test_write_then_read_and_persist(run_py, isolated_env):
    run_py("""
        from tarvenacore.seatsettings import seatsettings_glbl as s
        s.user_settings__auto_shut_down_minutes = 45
        assert s.user_settings__auto_shut_down_minutes == 45
        assert "auto_shut_down_minutes = 45" in s.get_conf_text()
        """).check()
    import configparser

    parser = configparser.ConfigParser()
    parser.read(user_copy(isolated_env), encoding="utf-8")
    assert parser["user_settings"]["auto_shut_down_minutes"] == "45"
    res = run_py("from tarvenacore.seatsettings import seatsettings_glbl as s; "
                 "print(s.user_settings__auto_shut_down_minutes)").check()
    assert res.stdout.strip() == "45"


def test_bad_stored_value_gives_default_with_warning(run_py, isolated_env):
    write_user_copy(isolated_env, "[user_settings]\nauto_shut_down_minutes = soon\n")
    res = run_py("""
        from tarvenacore.seatsettings import seatsettings_glbl as s
        print(s.user_settings__auto_shut_down_minutes)
        """).check()
    # the warning goes out through the package's log configuration (console lines "LEVEL: message")
    assert res.stdout.splitlines()[-1] == "60"
    assert "WARNING: Configuration error occurred while reading [user_settings]" in res.stdout + res.stderr


def test_missing_key_is_filled_from_default(run_py, isolated_env):
    path = write_user_copy(isolated_env, "[user_settings]\n")
    res = run_py("""
        from tarvenacore.seatsettings import seatsettings_glbl as s
        print(s.user_settings__auto_shut_down_minutes)
        """).check()
    assert res.stdout.strip() == "60"
    assert "auto_shut_down_minutes = 60" in path.read_text()


@pytest.mark.parametrize("value", ['"45"', "4.5", "True", "None"])
def test_write_refuses_non_integers(run_py, isolated_env, value):
    path = write_user_copy(isolated_env, "[user_settings]\nauto_shut_down_minutes = 30\n")
    before = path.read_bytes()
    res = run_py(f"""
        from tarvenacore.seatsettings import seatsettings_glbl as s
        try:
            s.user_settings__auto_shut_down_minutes = {value}
        except TypeError as e:
            print(e)
        print(s.user_settings__auto_shut_down_minutes)
        """).check()
    lines = res.stdout.splitlines()
    assert lines[0].startswith("Argument 'value' has incorrect type (expected int, got ")
    assert lines[1] == "30" and path.read_bytes() == before


def test_write_without_section_fails_and_saves_nothing(run_py, isolated_env):
    path = write_user_copy(isolated_env, "[other]\nx = 1\n")
    before = path.read_bytes()
    res = run_py("""
        from tarvenacore.seatsettings import seatsettings_glbl as s
        try:
            s.user_settings__auto_shut_down_minutes = 10
        except KeyError as e:
            print("KeyError", e)
        """).check()
    assert res.stdout.startswith("KeyError") and path.read_bytes() == before


def test_conf_text_reads_disk_each_time(run_py, isolated_env):
    res = run_py("""
        import os
        from tarvenacore.seatsettings import seatsettings_glbl as s
        path = s.get_config_file_path()
        with open(path, "w", encoding="utf-8") as f:
            f.write("[user_settings]\\nauto_shut_down_minutes = 5\\n# é\\n")
        print(repr(s.get_conf_text()), s.user_settings__auto_shut_down_minutes)
        os.remove(path)   # the base copies the default back before reading
        print(s.get_conf_text() == open(os.path.join(s.get_default_config_dir(), "user_node.conf")).read())
        """).check()
    lines = res.stdout.splitlines()
    assert lines[0] == repr("[user_settings]\nauto_shut_down_minutes = 5\n# é\n") + " 60"
    assert lines[1] == "True"


def test_missing_default_copy(run_py, tmp_path):
    res = run_py(f"""
        from tarvenacore.seatsettings import UserNodeConf
        class Elsewhere(UserNodeConf):
            def get_default_config_dir(self):
                return {str(tmp_path)!r}
        try:
            Elsewhere()
        except FileNotFoundError as e:
            print(e)
        """).check()
    assert res.stdout.strip() == f"Configuration file {tmp_path / 'user_node.conf'} cannot be found."


def test_held_save_lock_times_out(run_py, isolated_env):
    res = run_py("""
        from tarvenacore.seatsettings import seatsettings_glbl as s
        s.user_settings__auto_shut_down_minutes   # make sure the copy exists
        s.write_lock.acquire()
        try:
            s.user_settings__auto_shut_down_minutes = 99
        except TimeoutError:
            print("timeout", s.user_settings__auto_shut_down_minutes)
        """).check()
    assert res.stdout.strip() == "timeout 99"
    assert "= 99" not in user_copy(isolated_env).read_text()


def test_class_shape(run_py):
    res = run_py("""
        from tarvenacore.seatsettings import UserNodeConf, seatsettings_glbl
        from tarvenacore.basesettings import ConfBase
        print(UserNodeConf.__bases__ == (ConfBase,), type(seatsettings_glbl) is UserNodeConf)
        print("__init__" in vars(UserNodeConf))
        """).check()
    assert res.stdout.split() == ["True", "True", "False"]
