"""ConfType and TRVEnvironment."""
import enum

import pytest

from tarvenacore.envkinds import ConfType, TRVEnvironment


def test_members_and_values():
    assert [(m.name, m.value) for m in ConfType] == [("APP", 0), ("CORE", 1), ("NODE", 2)]
    assert [(m.name, m.value) for m in TRVEnvironment] == [("APP", 0), ("NODE", 1)]
    assert issubclass(ConfType, enum.Enum) and not issubclass(ConfType, int)


@pytest.mark.parametrize("a, b", [
    (ConfType.CORE, TRVEnvironment.NODE), (ConfType.APP, TRVEnvironment.APP), (ConfType.APP, 0), (ConfType.CORE, 1),
])
def test_members_equal_only_themselves(a, b):
    assert a != b and a == a


@pytest.mark.parametrize("env, expected", [
    (TRVEnvironment.APP, [ConfType.APP, ConfType.CORE]),
    (TRVEnvironment.NODE, [ConfType.NODE, ConfType.CORE]),
])
def test_supported_conf_types_fresh_list(env, expected):
    got = env.supported_conf_types()
    assert got == expected and type(got) is list
    got.clear()
    assert env.supported_conf_types() == expected


@pytest.mark.parametrize("member", [*ConfType, *TRVEnvironment])
def test_name_to_lower(member):
    assert member.name_to_lower() == member.name.lower()
