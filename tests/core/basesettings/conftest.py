"""Fixtures of the settings-store tests: stores over a default file of the
test's own, a record of the CORE channel, a save counter, and snippets that
drop to another user id (root ignores file permissions)."""
import os
import tempfile
from pathlib import Path

import pytest

from tarvenacore.basesettings import ConfBase, CoreConf


@pytest.fixture
def core_log(capture_logs):
    """Records of channel CORE at every level."""
    return capture_logs("tarvena.core")


@pytest.fixture
def make_store(tmp_path, isolated_env):
    """make_store(default_text, user_text=None): a ConfBase over "test.conf"."""
    made = []

    def make(default_text, user_text=None, name="test.conf"):
        folder = tmp_path / f"defaults{len(made)}"
        folder.mkdir()
        (folder / name).write_text(default_text, encoding="utf-8")
        if user_text is not None:
            (isolated_env / ".tarvena").mkdir(exist_ok=True)
            (isolated_env / ".tarvena" / name).write_text(user_text, encoding="utf-8")
        cls = type("TestConf", (ConfBase,), {
            "get_default_config_dir": lambda self: str(folder),
            "get_conf_file_name": lambda self: name,
        })
        store = cls()
        made.append(store)
        return store

    return make


@pytest.fixture
def user_file(isolated_env):
    return isolated_env / ".tarvena" / "test.conf"


@pytest.fixture
def core(isolated_env):
    """A CoreConf over the shipped default core.conf and this test's HOME."""
    return CoreConf()


@pytest.fixture
def open_home():
    """A HOME folder under /tmp that other user ids can reach."""
    path = Path(tempfile.mkdtemp(prefix="trvhome", dir="/tmp"))
    os.chmod(path, 0o755)
    yield path
    import shutil
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def core_with(isolated_env):
    """core_with(user_text): a CoreConf whose user core.conf starts as `user_text`."""

    def make(user_text):
        folder = isolated_env / ".tarvena"
        folder.mkdir(exist_ok=True)
        (folder / "core.conf").write_text(user_text, encoding="utf-8")
        return CoreConf()

    return make


@pytest.fixture
def core_file(isolated_env):
    return isolated_env / ".tarvena" / "core.conf"
