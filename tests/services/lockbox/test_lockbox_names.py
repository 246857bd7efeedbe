"""Key pair names, their files and the search of the key pair folder."""
import datetime as dt
import os
import re

import pytest

from tarvenacore.lockbox import KeyPairManager
from tarvenacore.skyatlas import AWSRegion, CloudRegion

REGION = AWSRegion("eu-west-1", "Europe (Ireland)", "euw1")
PREFIX_FOR = KeyPairManager._get_key_pair_name_prefix_for
SEARCH = KeyPairManager._KeyPairManager__get_file_which_starts_with


@pytest.mark.parametrize("region, user, month, expected", [
    (REGION, "analyst", 3, "tarvena_eu-west-1_analyst_2025_3"),
    (REGION, "analyst", 12, "tarvena_eu-west-1_analyst_2025_12"),
    (REGION, None, 3, "tarvena_eu-west-1_None_2025_3"),
    (REGION, "", 3, "tarvena_eu-west-1__2025_3"),
    (CloudRegion("local", "container", "Container", "co"), "Ann B", 7, "tarvena_container_Ann B_2025_7"),
])
def test_ordinary_prefix(region, user, month, expected):
    assert PREFIX_FOR(region, user, 2025, month, False) == expected


def test_temporary_prefix_is_new_every_time():
    a, b = (PREFIX_FOR(REGION, "analyst", 2025, 3, True) for _ in range(2))
    assert a != b
    for p in (a, b):
        assert re.fullmatch(r"temp_tarvena_eu-west-1_analyst_2025_3_[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}", p)
        assert KeyPairManager.is_key_pair_temp(p)


@pytest.mark.parametrize("name, temp", [
    ("temp_tarvena", True), ("temp_tarvena_x_y_2025_1_abc", True), ("tarvena_x_y_2025_1", False),
    ("", False), ("TEMP_tarvena_x", False), ("Temp_Tarvena", False),
])
def test_is_key_pair_temp(name, temp):
    assert KeyPairManager.is_key_pair_temp(name) is temp


@pytest.mark.parametrize("args, name", [
    ((REGION, 1, 2025, 3, False), "username"), ((REGION, "a", "2025", 3, False), "year"),
    ((REGION, "a", 2025, 3.0, False), "month"),
])
def test_typed_arguments(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        PREFIX_FOR(*args)


def test_latest_prefix_is_this_month_by_the_local_clock(tmp_path):
    manager = KeyPairManager(str(tmp_path))
    now = dt.datetime.now()
    assert manager._get_latest_key_pair_name_prefix(REGION, "ann", False) == f"tarvena_eu-west-1_ann_{now.year}_{now.month}"


def test_latest_prefix_local_time_ahead_of_utc(run_py):
    """At 00:30 on 1 April in a zone ahead of UTC the month is already 4."""
    code = """
import datetime as dt, time
from unittest import mock
from tarvenacore.lockbox import KeyPairManager
from tarvenacore.skyatlas import AWSRegion
time.tzset()
class Fake(dt.datetime):
    @classmethod
    def now(cls, tz=None):
        return dt.datetime(2025, 4, 1, 0, 30)
with mock.patch("datetime.datetime", Fake):
    print(KeyPairManager("/tmp")._get_latest_key_pair_name_prefix(AWSRegion("eu-west-1", "E", "e"), "a", False))
"""
    out = run_py(code, env={"TZ": "Europe/Berlin"}).check().stdout
    assert out.strip().endswith("_2025_4")


@pytest.mark.parametrize("folder, expected", [
    ("/data/keys", "/data/keys/N.pem"), ("/data/keys/", "/data/keys/N.pem"), ("", "N.pem"),
])
def test_key_file_path(folder, expected):
    assert KeyPairManager(folder)._get_key_pair_full_path("N") == expected


@pytest.mark.parametrize("name", ["../outside", "a/b", "/etc/x", "a\0b"])
def test_key_file_path_never_leaves_the_folder(tmp_path, name):
    with pytest.raises(ValueError, match="must not hold a path separator"):
        KeyPairManager(str(tmp_path))._get_key_pair_full_path(name)


def test_search_by_prefix(tmp_path):
    prefix = "tarvena_eu-west-1_analyst_2025_3"
    assert SEARCH(str(tmp_path), prefix) is None  # empty folder
    (tmp_path / "unrelated.pem").write_text("x")
    assert SEARCH(str(tmp_path), prefix) is None
    (tmp_path / (prefix + ".pem")).write_text("x")
    (tmp_path / (prefix + "_2.pem")).write_text("x")
    listing_first = next(n for n in os.listdir(tmp_path) if n.startswith(prefix))
    assert SEARCH(str(tmp_path), prefix) == listing_first
    other = tmp_path / "other"
    other.mkdir()
    (other / (prefix + ".bak")).mkdir()  # a sub-folder matches the plain prefix search too
    assert SEARCH(str(other), prefix) == prefix + ".bak"
    with pytest.raises(FileNotFoundError):
        SEARCH(str(tmp_path / "missing"), prefix)
