"""Helpers of tarvenacore.util, as their callers use them."""
from __future__ import annotations

import ast
import copy
import datetime as dt
import enum
import json
import keyword
import pathlib
import pickle
import sys

import pytest

from tarvenacore import util
from tarvenacore.util import (BrowserHelper, CodeMetaUtil, CoreTextUtil, FilePathUtil, JsonLoader,
                              ObjectMetaTextUtil, OSHelper, PythonModuleNameValidator,
                              TRVDateUtil, TRVTimer, TrvList, VersionUtil)


# --- OSHelper -------------------------------------------------------------

def test_platform_tests_agree_with_interpreter():
    answers = (OSHelper.is_windows(), OSHelper.is_mac(), OSHelper.is_linux())
    assert answers == (sys.platform == "win32", sys.platform == "darwin",
                       sys.platform.startswith("linux"))
    assert sum(answers) <= 1


def test_make_hidden_is_a_no_op_off_windows(tmp_path):
    if OSHelper.is_windows():
        pytest.skip("Windows only sets the attribute")
    assert OSHelper.make_windows_file_hidden(str(tmp_path)) is False
    assert tmp_path.is_dir()


# --- JsonLoader -------------------------------------------------------------

def test_load_json_returns_a_given_dict_itself():
    conf = {"url": "https://x"}
    assert JsonLoader.load_json(conf) is conf


@pytest.mark.parametrize("text, expected", [
    ('{"a": 1, "b": [1, 2]}', {"a": 1, "b": [1, 2]}),
    ('  \n {"nested": {"x": null}}  ', {"nested": {"x": None}}),
])
def test_load_json_reads_json_text(text, expected):
    assert JsonLoader.load_json(text) == expected


def test_load_json_reads_a_file_by_path_text_pathlike_and_tilde(tmp_path, isolated_env):
    path = tmp_path / "conf.json"
    path.write_text('\ufeff{"worker_size": "S"}', encoding="utf-8")
    assert JsonLoader.load_json(str(path)) == {"worker_size": "S"}
    assert JsonLoader.load_json(path) == {"worker_size": "S"}
    (isolated_env / "c.json").write_text('{"k": 2}')
    assert JsonLoader.load_json("~/c.json") == {"k": 2}
    assert JsonLoader.load_json(pathlib.Path("~/c.json")) == {"k": 2}
    # "~name" would be the home folder of a user "name", never looked up: the path stays as written
    beside = pathlib.Path(str(isolated_env) + "other")
    beside.mkdir()
    (beside / "c.json").write_text('{"k": 3}')
    with pytest.raises(FileNotFoundError, match="found at: ~other/c.json$"):
        JsonLoader.load_json(" ~other/c.json")


class _Text(str):
    pass


def test_load_json_accepts_text_subclasses():
    assert JsonLoader.load_json(_Text('{"a": 1}')) == {"a": 1}


@pytest.mark.parametrize("value, error", [
    ("[1, 2]", ValueError),                 # JSON, but not an object
    ('{"refresh_token": "SECRET"', ValueError),  # malformed
    ("/no/such/file.json", FileNotFoundError),
    ("", ValueError),
    (None, TypeError),
    (42, TypeError),
    ([{"a": 1}], TypeError),
])
def test_load_json_refuses_what_gives_no_dict(value, error):
    with pytest.raises(error) as info:
        JsonLoader.load_json(value)
    assert "SECRET" not in str(info.value)


def test_load_json_refuses_a_file_holding_a_list_or_bad_json(tmp_path):
    (tmp_path / "list.json").write_text("[1]")
    (tmp_path / "bad.json").write_text("{oops")
    for name in ("list.json", "bad.json"):
        with pytest.raises(ValueError):
            JsonLoader.load_json(str(tmp_path / name))


# --- TrvList ----------------------------------------------------------------

def test_trv_list_behaves_as_a_list():
    items = TrvList()
    assert items == [] and items.read_only is False
    items.append("a")
    items.extend(["b", "c"])
    assert list(items) == ["a", "b", "c"] and items[1] == "b" and len(items) == 3


def test_trv_list_sorts_stably_with_key_and_reverse():
    items = TrvList()
    items.extend([("b", 1), ("a", 2), ("B", 3), ("a", 4)])
    items.sort(key=lambda p: p[0].lower())
    assert [p[1] for p in items] == [2, 4, 1, 3]
    items.sort(key=lambda p: p[0].lower(), reverse=True)
    assert [p[1] for p in items] == [1, 3, 2, 4]


@pytest.mark.parametrize("make_copy", [copy.copy, lambda x: x.copy(),
                                       lambda x: pickle.loads(pickle.dumps(x))])
def test_trv_list_copies_are_new_lists_with_the_same_items(make_copy):
    original = TrvList()
    original.extend([1, "two", 3.0])
    dup = make_copy(original)
    assert type(dup) is TrvList and dup == original and dup is not original


def test_shallow_copy_shares_elements_and_is_writable():
    marker = object()
    original = TrvList()
    original.append(marker)
    original.read_only = True
    dup = copy.copy(original)
    assert dup[0] is marker and dup.read_only is False
    dup.append(1)
    assert len(original) == 1


@pytest.mark.parametrize("mutate", [
    lambda x: x.append(1), lambda x: x.extend([1]), lambda x: x.insert(0, 1),
    lambda x: x.remove(0), lambda x: x.pop(), lambda x: x.clear(), lambda x: x.sort(),
    lambda x: x.reverse(), lambda x: x.__setitem__(0, 9), lambda x: x.__delitem__(0),
    lambda x: x.__iadd__([1]), lambda x: x.__imul__(2),
])
def test_read_only_trv_list_refuses_changes(mutate):
    items = TrvList()
    items.extend([0, 1])
    items.read_only = True
    with pytest.raises(TypeError, match="read-only"):
        mutate(items)
    assert items == [0, 1]


def test_read_only_survives_pickle_and_deepcopy_gives_writable_copies():
    items = TrvList()
    items.append([1])
    items.read_only = True
    assert pickle.loads(pickle.dumps(items)).read_only is True
    deep = copy.deepcopy(items)
    assert deep == items and deep[0] is not items[0] and deep.read_only is False


# --- TRVTimer ---------------------------------------------------------------

def test_timer_counts_from_the_last_start(monkeypatch):
    clock = iter([100.0, 101.25, 200.0, 200.5])
    monkeypatch.setattr(util.time, "perf_counter", lambda: next(clock))
    timer = TRVTimer()
    assert timer.seconds_passed() == 1.25
    timer.start()
    assert timer.seconds_passed() == 0.5


# --- TRVDateUtil ------------------------------------------------------------

NOW = dt.datetime(2024, 3, 5, 14, 30, 15, 250000)


@pytest.mark.parametrize("value, expected", [
    (NOW, NOW),
    (dt.date(2024, 3, 5), dt.datetime(2024, 3, 5)),
    (NOW.timestamp(), NOW),                       # the worksheet JSON's POSIX time
    (int(dt.datetime(2024, 1, 1).timestamp()), dt.datetime(2024, 1, 1)),
    ("2024-03-05T14:30:15.250000", NOW),
    ("2024-03-05", dt.datetime(2024, 3, 5)),
    ("2024-03-05T14:30:15+02:00",
     dt.datetime(2024, 3, 5, 14, 30, 15, tzinfo=dt.timezone(dt.timedelta(hours=2)))),
    (" 2024-03-05 14:30:15 ", dt.datetime(2024, 3, 5, 14, 30, 15)),
])
def test_parse_reads_stored_dates(value, expected):
    assert TRVDateUtil.parse(value) == expected


@pytest.mark.parametrize("value", [None, "", "not a date", "5", True, float("nan"),
                                   float("inf"), 1e30, [2024], {"t": 1}])
def test_parse_gives_none_for_what_it_cannot_read(value):
    assert TRVDateUtil.parse(value) is None


# --- ObjectMetaTextUtil, FilePathUtil ---------------------------------------

@pytest.mark.parametrize("key, expected", [
    ("a/b/c.csv", ("a/b/", "c.csv")),
    ("c.csv", ("", "c.csv")),
    ("a/b/", ("a/", "b/")),
    ("b/", ("", "b/")),
    ("/c.csv", ("/", "c.csv")),
    ("", ("", "")),
    ("a//", ("a/", "/")),
])
def test_split_to_prefix_and_name(key, expected):
    prefix, name = ObjectMetaTextUtil.split_to_prefix_and_name(key)
    assert (prefix, name) == expected and prefix + name == key


def test_split_refuses_non_text():
    with pytest.raises(TypeError):
        ObjectMetaTextUtil.split_to_prefix_and_name(None)


@pytest.mark.parametrize("path, extension", [
    ("data.csv", ".csv"), ("/tmp/x/data.part", ".part"), ("a/b.CSV", ".CSV"),
    ("sheet.trv", ".trv"), ("x.tar.gz", ".gz"), ("dir.d/file", None), (".bashrc", None),
    ("name.", None), ("folder/", None), ("", None), ("README", None),
])
def test_get_extension_and_has_extension(path, extension):
    assert ObjectMetaTextUtil.get_extension(path) == extension
    assert FilePathUtil.has_extension(path) is (extension is not None)
    assert FilePathUtil.has_extension(pathlib.PurePosixPath(path or ".")) is (extension is not None)


@pytest.mark.parametrize("arn, name", [
    ("arn:aws:iam::123456789012:instance-profile/trv-worker", "trv-worker"),
    ("arn:aws:iam::123456789012:instance-profile/some/path/Prof", "Prof"),
    ("arn:aws:iam::123456789012:role/trv-worker", None),
    ("arn:aws:s3:::bucket", None),
    ("not an arn", None),
    (None, None),
])
def test_profile_name_from_arn(arn, name):
    assert ObjectMetaTextUtil.get_profile_name_from_arn(arn) == name


@pytest.mark.parametrize("arn, uri", [
    ("arn:aws:s3:::bucket", "s3://bucket"),
    ("arn:aws:s3:::bucket/*", "s3://bucket/"),
    ("arn:aws:s3:::bucket/users/alice/*", "s3://bucket/users/alice/"),
    ("arn:aws-cn:s3:::b/key.csv", "s3://b/key.csv"),
    ("arn:aws:s3:::*", None),
    ("arn:aws:iam::1:user/x", None),
    ("s3://bucket", None),
    (None, None),
])
def test_convert_s3_arn_to_s3_uri(arn, uri):
    assert ObjectMetaTextUtil.convert_s3_arn_to_s3_uri(arn) == uri


@pytest.mark.parametrize("text, search, index", [
    ("arn:aws:iam::1:user/dev/alice", "/", 23),
    ("arn:aws:iam::1:root", "/", None),
    ("", "/", None),
])
def test_get_last_index_of(text, search, index):
    assert CoreTextUtil.get_last_index_of(text, search) == index


# --- CodeMetaUtil -----------------------------------------------------------

CODE = '''
import pandas as pd

def helper(x):
    return x

@worker_required
@supported_engines("pandas", TRVEng.DASK, "PANDAS")
def main_fn(df, n=3):
    def inner(y):
        return y
    return df

class K:
    def method(self):
        pass
'''


def test_last_function_is_the_last_top_level_def():
    node = CodeMetaUtil.get_last_function(CODE)
    assert node.name == "main_fn"
    assert [a.arg for a in node.args.args] == ["df", "n"]
    assert CodeMetaUtil.get_last_function_name(CODE) == "main_fn"


def test_code_without_functions():
    assert CodeMetaUtil.get_last_function_name("x = 1") is None
    with pytest.raises(ValueError):
        CodeMetaUtil.get_last_function("x = 1")
    with pytest.raises(SyntaxError):
        CodeMetaUtil.get_last_function_name("def broken(:")


@pytest.mark.parametrize("decorator, required", [
    ("@worker_required", True),
    ("@worker_required()", True),
    ("@util.worker_required", True),
    ("@tarvenacore.util.worker_required()", True),
    ("@other", False),
    ("", False),
])
def test_worker_required_is_read_from_the_decorator(decorator, required):
    code = f"{decorator}\ndef f(df):\n    return df\n"
    assert CodeMetaUtil.is_worker_required(code, "f") is required
    assert CodeMetaUtil.is_worker_required_parsed(ast.parse(code), "f") is required


def test_unknown_function_needs_no_worker_and_declares_no_engines():
    tree = ast.parse(CODE)
    assert CodeMetaUtil.is_worker_required_parsed(tree, "nope") is False
    assert CodeMetaUtil.get_supported_engines_parsed(tree, "nope") is None
    assert CodeMetaUtil.get_supported_engines_parsed(tree, "helper") is None
    with pytest.raises(TypeError):
        CodeMetaUtil.is_worker_required_parsed("not a tree", "helper")


class _Eng(str, enum.Enum):
    PANDAS = "PANDAS"
    DASK = "DASK"

    @classmethod
    def from_value(cls, value):
        for member in cls:
            if member.value == str(value).upper():
                return member
        raise ValueError(f"{value} is not a valid {cls}")


@pytest.fixture
def engines(monkeypatch):
    """Stand-in engines, so the code analysis is tested with or without a built basekinds."""
    import types

    stand_in = types.ModuleType("tarvenacore.basekinds")
    stand_in.TRVEng = _Eng
    monkeypatch.setitem(sys.modules, "tarvenacore.basekinds", stand_in)
    return _Eng


def test_supported_engines_are_read_in_order_without_duplicates(engines):
    got = CodeMetaUtil.get_supported_engines_parsed(ast.parse(CODE), "main_fn")
    assert got == [engines.PANDAS, engines.DASK]


@pytest.mark.parametrize("decorator", ['@supported_engines("VULKAN")', "@supported_engines",
                                       "@supported_engines(1)"])
def test_bad_engine_declarations_raise(engines, decorator):
    tree = ast.parse(f"{decorator}\ndef f(df):\n    return df\n")
    with pytest.raises(ValueError):
        CodeMetaUtil.get_supported_engines_parsed(tree, "f")


def test_marker_decorators_leave_the_function_unchanged():
    namespace = {}
    exec("from tarvenacore.util import worker_required, supported_engines\n"
         "@worker_required\n@worker_required()\n@supported_engines('PANDAS')\n"
         "def f(df):\n    return df * 2\n", namespace)
    assert namespace["f"](21) == 42


# --- PythonModuleNameValidator ----------------------------------------------

@pytest.mark.parametrize("name, expected", [
    ("Sales", "Sales"),
    ("Sales 2024 (Q1)", "Sales_2024_Q1"),
    ("  __x__  ", "x"),
    ("2024 data", "Sheet_2024_data"),
    ("Über-Tabelle", "Uber_Tabelle"),
    ("class", "class_"),
    ("match", "match_"),
    ("json", "json_"),
    (None, "Sheet"),
    ("", "Sheet"),
    ("!!!", "Sheet"),
])
def test_clean_module_name(name, expected):
    result = PythonModuleNameValidator.get_clean_module_name(name, default_name="Sheet")
    assert result == expected
    assert result.isidentifier() and not keyword.iskeyword(result)


@pytest.mark.parametrize("name, default", [(3, "Sheet"), ("x", "1bad"), ("x", None)])
def test_clean_module_name_refuses_bad_arguments(name, default):
    with pytest.raises((TypeError, ValueError)):
        PythonModuleNameValidator.get_clean_module_name(name, default_name=default)


# --- VersionUtil ------------------------------------------------------------

@pytest.mark.parametrize("text, version", [
    ("24.3.1", (24, 3, 1)), ("v24.3.1", (24, 3, 1)), ("24.3", (24, 3, 0)),
    ("24.3.1-preview", (24, 3, 1)), ("24.3.1rc1", (24, 3, 1)), (" 1.10.0 ", (1, 10, 0)),
])
def test_parse_version(text, version):
    parsed = VersionUtil.parse_version(text)
    assert parsed == version and len(parsed) == 3
    assert ".".join(str(c) for c in parsed) == "%d.%d.%d" % version


def test_parsed_versions_compare_in_version_order():
    assert VersionUtil.parse_version("24.10.0") > VersionUtil.parse_version("24.9.3")
    assert VersionUtil.parse_version("0.0.0")[0] >= 0


@pytest.mark.parametrize("text", ["latest", "24", "", "24.x.1", "abc-24.3.1"])
def test_parse_version_refuses_non_versions(text):
    with pytest.raises(ValueError):
        VersionUtil.parse_version(text)


# --- BrowserHelper ----------------------------------------------------------

@pytest.fixture
def opened(monkeypatch):
    import webbrowser

    calls = []
    monkeypatch.setattr(webbrowser, "open", lambda url, new=0: calls.append(url) or True)
    return calls


@pytest.mark.parametrize("url, sent", [
    ("https://svc.example.com/grafana", "https://svc.example.com/grafana"),
    ("http://localhost:8888/lab?token=abc", "http://localhost:8888/lab?token=abc"),
    ("localhost:8888/lab", "http://localhost:8888/lab"),
])
def test_smart_open_opens_web_addresses(opened, url, sent):
    assert BrowserHelper.smart_open(url) is True
    assert opened == [sent]


@pytest.mark.parametrize("url", ["file:///etc/passwd", "javascript://alert(1)", "https://"])
def test_smart_open_refuses_other_schemes(opened, url):
    with pytest.raises(ValueError):
        BrowserHelper.smart_open(url)
    assert opened == []


def test_smart_open_without_browser_does_not_print_the_token(monkeypatch, capsys):
    import webbrowser

    monkeypatch.setattr(webbrowser, "open", lambda url, new=0: False)
    assert BrowserHelper.smart_open("http://localhost:1/lab?token=SECRET") is False
    err = capsys.readouterr().err
    assert "http://localhost:1/lab" in err and "SECRET" not in err


def test_supported_engines_with_the_package_engines():
    basekinds = pytest.importorskip("tarvenacore.basekinds")
    if not hasattr(basekinds, "TRVEng"):
        pytest.skip("basekinds without TRVEng")
    tree = ast.parse('@supported_engines("spark", TRVEng.PANDAS)\ndef f(df):\n    return df\n')
    got = CodeMetaUtil.get_supported_engines_parsed(tree, "f")
    assert got == [basekinds.TRVEng.SPARK, basekinds.TRVEng.PANDAS]
