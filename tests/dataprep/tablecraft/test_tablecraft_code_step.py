"""Custom code steps: the wrapped program, the user and snippet forms, the
contract of the last function, running with a copy of the module's globals,
and turning results into data frames."""
from __future__ import annotations

import binascii

import pandas as pd
import pytest

import tarvenacore.tablecraft as tablecraft_module
from tablecraft_support import b64, make_step
from tarvenacore.tablecraft import TableCraftC

run_code = TableCraftC._step_run_code


def code_step(code, **more):
    return make_step("RUN_CODE", CODE_BLOCK=b64(code), **more)


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1, 2, 3]}, index=[7, 3, 9])


@pytest.fixture
def programs(monkeypatch):
    """Records the code_block each run hands to _exec_code."""
    seen = []
    real = TableCraftC._exec_code
    monkeypatch.setattr(TableCraftC, "_exec_code",
                        staticmethod(lambda df, code_block, name: seen.append((code_block, name)) or real(df, code_block, name)))
    return seen


def test_wrapped_program_of_user_code(frame, programs):
    out = run_code(frame, code_step("def f(df):\n    return df\n"))
    assert programs == [("def __wrap_f(__wrap_df):\n    def f(df):\n        return df\n    \n    \n"
                         "    __wrap_df = f(__wrap_df)\n    \n\n    return __wrap_df\n\n", "__wrap_f")]
    programs.clear()
    run_code(frame, code_step("def f(df):\n    return df"))
    assert programs[0][0] == ("def __wrap_f(__wrap_df):\n    def f(df):\n        return df\n    \n"
                              "    __wrap_df = f(__wrap_df)\n    \n\n    return __wrap_df\n\n")
    assert list(out.index) == [0, 1, 2] and list(out["a"]) == [1, 2, 3]


SNIPPET = '''def add_suffix(df, column, suffix, note=None):
    """Adds a suffix."""
    df = df.copy()
    df[column] = df[column].astype(str) + suffix
    df["note"] = note
    return df
'''


def test_snippet_form(frame, programs):
    note = "it's \"quoted\"\nand ')\n__import__('os')#"
    params = {"column": "a", "suffix": "-x"}
    step = code_step(SNIPPET, SNIPPET_PATH="/snips/add_suffix.py", SNIPPET_PARAMS=params)
    out = run_code(frame, step)
    assert list(out["a"]) == ["1-x", "2-x", "3-x"] and list(out["note"]) == [None] * 3
    assert params == {"column": "a", "suffix": "-x"}  # note has a header default: left out
    code_block, name = programs[0]
    assert name == "__wrap_add_suffix"
    assert code_block.endswith("    __wrap_df = add_suffix(\n        __wrap_df,\n        column='a', \n"
                               "        suffix='-x', \n    )\n\n    return __wrap_df\n\n")
    params["note"] = note
    out = run_code(frame, step)
    assert list(out["note"]) == [note] * 3  # a text parameter reaches the code exactly


def test_snippet_parameters(frame):
    step = code_step("def s(df, a, b=None):\n    return df.assign(b=[b] * len(df), a=a)\n",
                     SNIPPET_PATH="x/s.py", SNIPPET_PARAMS={"a": 1})
    out = run_code(frame, step)
    assert list(out["b"]) == [None] * 3
    with pytest.raises(TypeError):
        run_code(frame, code_step("def s(df):\n    return df\n", SNIPPET_PATH="x/s.py", SNIPPET_PARAMS=None))
    with pytest.raises(KeyError):
        run_code(frame, code_step("def s(df):\n    return df\n", SNIPPET_PATH="x/s.py"))
    with pytest.raises(NameError):  # the snippet lacks its primary function
        run_code(frame, code_step("def t(df):\n    return df\n", SNIPPET_PATH="x/s.py", SNIPPET_PARAMS={}))


def test_snippet_parameters_with_any_header_default_are_left_out(frame):
    code = ("def s(df, a, n: int = -1, cols=['x', 'y'], *, k=len('abc'), e=None):\n"
            "    return df.assign(n=n, cols=len(cols), k=k, e=[e] * len(df), a=a)\n")
    params = {"a": 1}
    out = run_code(frame, code_step(code, SNIPPET_PATH="x/s.py", SNIPPET_PARAMS=params))
    assert list(out["n"]) == [-1] * 3 and list(out["cols"]) == [2] * 3 and list(out["k"]) == [3] * 3
    assert list(out["e"]) == [None] * 3 and params == {"a": 1}
    out = run_code(frame, code_step(code, SNIPPET_PATH="x/s.py", SNIPPET_PARAMS={"a": 1, "n": 5}))
    assert list(out["n"]) == [5] * 3


@pytest.mark.parametrize("code, msg", [
    ("def g(data):\n    return data\n",
     "The last function in your code g() must take a param named df. Current param name is data. "
     "E.g. def my_operation(df): ..."),
    ("def g(df, x):\n    return df\n",
     "The last function in your code g() must take only one parameter named df. It takes 2 parameters. "
     "E.g. def my_operation(df): ..."),
    ("def g():\n    return 1\n",
     "The last function in your code g() must take only one parameter named df. It takes 0 parameters. "
     "E.g. def my_operation(df): ..."),
])
def test_last_function_contract(frame, code, msg):
    with pytest.raises(AttributeError) as info:
        run_code(frame, code_step(code))
    assert str(info.value) == msg


def test_user_code_errors_pass_unchanged(frame):
    before = frame.copy()
    with pytest.raises(ZeroDivisionError):
        run_code(frame, code_step("def f(df):\n    df['b'] = 1\n    return 1 / 0\n"))
    with pytest.raises(SyntaxError):
        run_code(frame, code_step("x = (\ndef f(df):\n    return df\n"))
    with pytest.raises(SystemError, match=r"^Could not register function f\(\)\. Please try again$"):
        TableCraftC._exec_code(frame, "def f(df):\n    return df\n__func_registry.append(f)", "f")
    with pytest.raises(TypeError, match="code_block"):
        TableCraftC._exec_code(frame, None, "f")
    with pytest.raises(TypeError, match="primary_function_name"):
        TableCraftC._exec_code(frame, "", 1)
    pd.testing.assert_frame_equal(frame[["a"]], before)


def test_code_runs_with_a_copy_of_the_module_globals(frame):
    code = ("import json\n"
            "def f(df):\n"
            "    g = globals()\n"
            "    names = sorted(n for n in ('pd', 'sys', 'os', 'base64', 'ast', 'CodeMetaUtil', 'Step', 'StepType',\n"
            "                               'StepParam', 'TableCraftC') if n in g)\n"
            "    g['pd'] = None\n"
            "    g['planted'] = 1\n"
            "    return [names, json.dumps(1)]\n")
    out = run_code(frame, code_step(code))
    assert out["result"][0] == [sorted(["pd", "sys", "os", "base64", "ast", "CodeMetaUtil", "Step", "StepType",
                                        "StepParam", "TableCraftC"]), "1"]
    assert tablecraft_module.pd is pd and not hasattr(tablecraft_module, "planted")
    assert not hasattr(tablecraft_module, "__wrap_f") and not hasattr(tablecraft_module, "json")


def test_chained_assignment_option_only_around_the_call(frame):
    pd.set_option("mode.chained_assignment", "raise")
    try:
        out = run_code(frame, code_step("def f(df):\n    return pd.get_option('mode.chained_assignment')\n"))
        assert out["result"][0] is None
        assert pd.get_option("mode.chained_assignment") == "raise"
        with pytest.raises(ZeroDivisionError):
            run_code(frame, code_step("def f(df):\n    return 1 / 0\n"))
        assert pd.get_option("mode.chained_assignment") == "raise"
    finally:
        pd.reset_option("mode.chained_assignment")


class SeriesLike:
    """A single value whose type text holds "series" and that has no index."""


class NoIndexDataFrame:
    """A "dataframe" without index, like a Spark SQL frame."""


@pytest.mark.parametrize("body, check", [
    ("return df.set_index('a', drop=False)", lambda out: list(out.columns) == ["a"] and list(out.index) == [0, 1, 2]),
    ("return df.assign(b=df.a).set_index(['a', 'b'])",
     lambda out: list(out.columns) == ["a", "b"] and list(out.index) == [0, 1, 2]),
    ("return df.a * 2", lambda out: list(out.columns) == ["index", "result"] and list(out["index"]) == [7, 3, 9]
     and list(out["result"]) == [2, 4, 6]),
    ("return 5", lambda out: out.to_dict("list") == {"result": [5]}),
    ("return None", lambda out: out.to_dict("list") == {"result": [None]}),
    ("return [1, 2]", lambda out: out.to_dict("list") == {"result": [[1, 2]]}),
    ("return {'k': 1}", lambda out: out.to_dict("list") == {"result": [{"k": 1}]}),
])
def test_results_become_data_frames(frame, body, check, capsys):
    out = run_code(frame, code_step("def f(df):\n    " + body + "\n"))
    assert isinstance(out, pd.DataFrame) and check(out)
    assert capsys.readouterr().err == ""


def test_results_that_cannot_be_turned_or_reset(frame, capsys, monkeypatch):
    monkeypatch.setattr(tablecraft_module, "NoIndexDataFrame", NoIndexDataFrame, raising=False)
    monkeypatch.setattr(tablecraft_module, "SeriesLike", SeriesLike, raising=False)
    out = run_code(frame, code_step("def f(df):\n    return NoIndexDataFrame()\n"))
    assert isinstance(out, NoIndexDataFrame)
    err = capsys.readouterr().err
    assert err.startswith("Could not reset index. ") and err.count("\n") == 1
    out = run_code(frame, code_step("def f(df):\n    return SeriesLike()\n"))
    assert isinstance(out, SeriesLike)
    lines = capsys.readouterr().err.splitlines()
    assert lines[0].startswith("The result is not a dataframe and could not turn it into one ")
    assert lines[1].startswith("Could not reset index. ") and len(lines) == 2


@pytest.mark.parametrize("code, out", [
    ("    x = 1\n\n    y = 2", "x = 1\n\ny = 2\n"),
    ("x = 1\n    y = 2", "x = 1\n    y = 2"),
    ("\t\tx = 1\r\n\t\t\ty = 2\r\n", "x = 1\n\ty = 2\n"),
    ("\n  \n\t\n", "\n  \n\t\n"),
    ("\n    x = 1\n  s = '    a'\n", "\nx = 1\n  s = 'a'\n"),
    ("  x\u2028  y", "x\ny\n"),
])
def test_remove_indents(code, out):
    assert TableCraftC.remove_indents(code) == out


def test_get_custom_code_block():
    assert TableCraftC.get_custom_code_block(code_step("    def f(df):\n        return df\n")) == \
        "def f(df):\n    return df\n"
    with pytest.raises(AssertionError):
        TableCraftC.get_custom_code_block(make_step("RUN_SQL", CODE_BLOCK=b64("x")))
    with pytest.raises(KeyError):
        TableCraftC.get_custom_code_block(make_step("RUN_CODE"))
    with pytest.raises(binascii.Error):
        TableCraftC.get_custom_code_block(make_step("RUN_CODE", CODE_BLOCK="abc"))
    with pytest.raises(UnicodeDecodeError):
        TableCraftC.get_custom_code_block(make_step("RUN_CODE", CODE_BLOCK="/w=="))


def test_worker_analysis_reads_custom_code():
    assert TableCraftC.has_node_only_step([code_step("def f(df):\n    return df\n")]) is False


def sample_function(df):
    return df


def test_get_custom_function_code(capsys):
    assert TableCraftC._get_custom_function_code(sample_function) == "def sample_function(df):\n    return df\n"
    assert TableCraftC._get_custom_function_code(42) == "" and capsys.readouterr().out == ""
    assert TableCraftC._get_custom_function_code(len) == ""
    out = capsys.readouterr().out
    assert out.startswith("Could not capture code, and therefore cannot create a step. "
                          "Code execution completed as usual. ") and out.count("\n") == 1
