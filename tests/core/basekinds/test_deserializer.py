import enum
import sys
import types
from datetime import datetime

import pytest

from tarvenacore.basekinds import TrvDeserializer

NEWER = "\nAre you using a newer version of the App to load .trv file?"
OLDER = "\nAre you using an older App version to load a newer .trv file?"


class Recorder:
    """A stand-in for the CORE logger that keeps every report."""

    def __init__(self):
        self.records = []

    def _add(self, level, msg, exc_info):
        self.records.append((level, msg, sys.exc_info()[1] if exc_info else None))

    def error(self, msg, exc_info=False):
        self._add("error", msg, exc_info)

    def warning(self, msg, exc_info=False):
        self._add("warning", msg, exc_info)


@pytest.fixture
def reports(monkeypatch):
    rec = Recorder()
    fake = types.ModuleType("tarvenacore.journaldesk")
    fake.Log = types.SimpleNamespace(CORE=types.SimpleNamespace(value="tarvena.core"))
    fake.get_logger = lambda log: rec if log.value == "tarvena.core" else None
    monkeypatch.setitem(sys.modules, "tarvenacore.journaldesk", fake)
    return rec.records


class Target:
    def __init__(self):
        self.plain = "default"
        self.items = "default"
        self.child = "default"
        self.kind = "default"
        self.when = "default"


class Child:
    def __init__(self, d):
        self.d = d

    @classmethod
    def create_from_dict(cls, d):
        if d == "bad":
            raise ValueError("bad child")
        return cls(d)


class Kind(enum.Enum):
    A = "A"

    @classmethod
    def from_value(cls, v):
        return cls(v.upper())


def run(prop, saved, **kw):
    t = Target()
    assert TrvDeserializer.deserialize(t, saved, prop, **kw) is None
    return t


def test_plain_copy_keeps_the_same_object(reports):
    stored = [1, 2]
    assert run("plain", {"plain": stored}).plain is stored
    assert reports == []


@pytest.mark.parametrize("saved, prop, level, text", [
    (None, "plain", "warning", "Potential deserialization issue: serialized_dict is none"),
    ({}, "plain", "warning", "Potential deserialization issue: plain is not in serialized_dict" + NEWER),
    ({"missing": 1}, "missing", "warning", "Potential deserialization issue: Cannot find missing in Target" + OLDER),
])
def test_warnings(reports, saved, prop, level, text):
    t = run(prop, saved)
    assert reports == [(level, text, None)]
    assert t.plain == "default"


def test_stored_none_is_silent(reports):
    for kw in ({}, {"child_class": Child}, {"is_list": True}, {"is_date": True}):
        assert run("plain", {"plain": None}, **kw).plain == "default"
    assert reports == []


def test_child_list_enum_date(reports, monkeypatch):
    assert run("child", {"child": {"x": 1}}, child_class=Child).child.d == {"x": 1}
    items = run("items", {"items": ({"a": 1}, {"b": 2})}, child_class=Child, is_list=True).items
    assert [c.d for c in items] == [{"a": 1}, {"b": 2}]
    assert run("items", {"items": ()}, is_list=True).items == []
    assert run("items", {"items": "ab"}, is_list=True).items == ["a", "b"]
    assert run("kind", {"kind": "a"}, enum_class=Kind).kind is Kind.A
    util = pytest.importorskip("tarvenacore.util")
    monkeypatch.setattr(util.TRVDateUtil, "parse", staticmethod(lambda v: datetime(2024, 1, 2) if v == "ok" else None))
    assert run("when", {"when": "ok"}, is_date=True).when == datetime(2024, 1, 2)
    # a list wins over the date option: items are copied unparsed
    assert run("when", {"when": ["ok"]}, is_date=True, is_list=True).when == ["ok"]
    assert reports == []
    assert run("when", {"when": "x"}, is_date=True).when == "default"
    assert reports == [("error", "Couldn't convert date value : x", None)]


def test_errors(reports):
    no_create = type("NoCreate", (), {})
    nameless = types.SimpleNamespace()  # no create_from_dict and no __name__
    cases = [
        (dict(child_class=no_create), "Deserialization failed for NoCreate since it did not implement create_from_dict"),
        (dict(child_class=nameless), "Deserialization failed for Unknown since it did not implement create_from_dict"),
        (dict(enum_class=Kind, is_list=True), "Enum lists are not implemented"),
        (dict(enum_class=no_create), "Deserialization failed for NoCreate enum since it did not implement from_value"),
    ]
    for kw, text in cases:
        reports.clear()
        assert run("kind", {"kind": "a"}, **kw).kind == "default"
        assert reports == [("error", text, None)]


@pytest.mark.parametrize("kw, stored, cause", [
    (dict(child_class=Child, enum_class=Kind), "a", AssertionError("Cannot use both child_class and enum_class")),
    (dict(enum_class=Kind), "zz", ValueError),
    (dict(is_list=True), 5, TypeError),
    (dict(is_list=True, child_class=Child), [1, 2, "bad"], ValueError("bad child")),
])
def test_failures_are_reported_with_trace(reports, kw, stored, cause):
    t = run("items", {"items": stored}, **kw)
    assert t.items == "default"
    [(level, text, exc)] = reports
    assert (level, text) == ("error", "Could deserialize items")
    assert isinstance(exc, cause if isinstance(cause, type) else type(cause))
    if not isinstance(cause, type):
        assert str(exc) == str(cause)


def test_both_classes_without_assertions(run_py):
    out = run_py("""
        import io, sys
        from tarvenacore.basekinds import TrvDeserializer
        class C:
            @classmethod
            def create_from_dict(cls, d): return "child"
            @classmethod
            def from_value(cls, v): return "member"
        class T: p = None
        t = T()
        TrvDeserializer.deserialize(t, {"p": 1}, "p", child_class=C, enum_class=C)
        print(t.p)
    """, flags=["-O"]).check().stdout.strip()
    assert out == "child"


def test_argument_checks_and_extras(reports):
    class Saved(dict):
        pass

    with pytest.raises(TypeError, match=r"Argument 'serialized_dict' has incorrect type \(expected dict, got Saved\)"):
        TrvDeserializer.deserialize(Target(), Saved(), 1)
    with pytest.raises(TypeError, match="Argument 'property_name' has incorrect type"):
        TrvDeserializer.deserialize(Target(), {}, None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'property_name'"):
        TrvDeserializer.deserialize(Target(), {})
    t = Target()
    TrvDeserializer.deserialize(t, {"plain": 1}, "plain", None, False, None, False, "extra", flag=True)
    assert t.plain == 1 and reports == []


def test_report_falls_back_to_stderr(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tarvenacore.journaldesk", None)  # import fails
    TrvDeserializer.deserialize(Target(), None, "plain")
    TrvDeserializer.report_error("boom")
    assert capsys.readouterr().err == "Potential deserialization issue: serialized_dict is none\nboom\n"
    with pytest.raises(TypeError, match="Argument 'msg' has incorrect type"):
        TrvDeserializer.report_warning(None)
