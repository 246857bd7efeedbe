"""The runner: loading, its sorted formula catalogue and the dispatch by step kind."""
from __future__ import annotations

import pandas as pd
import pytest

from tablecraft_support import make_step
from tarvenacore.basekinds import TRVEng
from tarvenacore.steps import StepParam
from tarvenacore.tablecraft import TableCraftC
from tarvenacore.tablecraft2 import TableCraftC2


@pytest.fixture
def df():
    return pd.DataFrame({"a": [3, 1, 2], "b": ["x", "y", "z"]})


def test_class_members_and_catalogue_order():
    assert TableCraftC.FORMULA_REGEX == r"[A-Z]+[A-Z0-9\.\_]*\(" and len(TableCraftC.FORMULA_REGEX) == 21
    assert TableCraftC.logger.name == "tarvena.core"
    assert "arr_f" not in TableCraftC.__dict__ and "arr_f" in TableCraftC.__annotations__
    one, two = TableCraftC(), TableCraftC()
    assert one.arr_f is not two.arr_f
    names = [f.name for f in one.arr_f]
    assert names == [f.name for f in two.arr_f] == sorted(r[1] for r in TableCraftC2.arr_fn)
    assert len(names) == len(TableCraftC2.arr_fn)
    # character-code order: a name before its longer forms, digits before letters
    assert names.index("INT") < names.index("INT2")
    held = one.arr_f
    one.populate_arr_f()
    assert one.arr_f is held and [f.name for f in held] == names


def test_get_eng(df):
    assert TableCraftC.get_eng(df) == TRVEng.PANDAS
    with pytest.raises(AttributeError, match="^DataFrame type .*list unknown"):
        TableCraftC().get_eng([])


@pytest.mark.parametrize("kind, exc, text", [
    ("LOAD", AttributeError, "Unknown step LOAD"),
    ("NODE_PREDICT", AssertionError, "Worker steps need to be run in the child class at the Worker"),
    ("NODE_HANDLE_MISSING_INFER", AssertionError, "Worker steps need to be run in the child class at the Worker"),
    ("FANCY", AttributeError, "Unknown step FANCY"),
    (None, AssertionError, ""),
])
def test_refused_kinds(df, kind, exc, text):
    with pytest.raises(exc) as info:
        TableCraftC().run_step(df, make_step(kind))
    assert str(info.value) == text


def test_refusals_under_optimize(run_py):
    code = """
    from tablecraft_support import make_step
    from tarvenacore.tablecraft import TableCraftC
    import pandas as pd
    for kind in (None, "NODE_PREDICT"):
        try:
            TableCraftC().run_step(pd.DataFrame(), make_step(kind))
        except Exception as e:
            print(type(e).__name__, e)
    """
    out = run_py(code, flags=["-O"], env={"PYTHONPATH": __import__("os").path.dirname(__file__) + ":."}).check()
    assert out.stdout.splitlines() == [
        "AttributeError Unknown step None",
        "AssertionError Worker steps need to be run in the child class at the Worker",
    ]


def test_plain_text_kind_and_subclass_override(df):
    member = TableCraftC().run_step(df, make_step("SORT", COLUMN_LIST=["a"]))
    text = TableCraftC().run_step(df, _text_kind("SORT", {StepParam.COLUMN_LIST: ["a"]}))
    pd.testing.assert_frame_equal(member, text)
    assert list(member["a"]) == [1, 2, 3]

    calls = []

    class WorkerRunner(TableCraftC):
        @staticmethod
        def _step_sort(df, step):
            calls.append(step)
            return "sorted by subclass"

    step = make_step("SORT", COLUMN_LIST=["a"])
    assert WorkerRunner().run_step(df, step) == "sorted by subclass"
    assert calls == [step]


def _text_kind(kind, params):
    step = make_step(kind)
    step.step_type = kind  # plain text, as read back from a saved form
    step.step_params = {k.value: v for k, v in params.items()}
    return step


def test_save_returns_the_given_frame_and_sql_goes_by_keyword(df):
    seen = {}

    class Spy(TableCraftC):
        @staticmethod
        def _step_save(df, step):
            return "ignored"

        def _step_run_sql(self, table__4__sql, step):
            seen["kw"] = (table__4__sql, step)
            return "sql result"

    assert Spy().run_step(df, make_step("SAVE")) is df
    step = make_step("RUN_SQL")
    assert Spy().run_step(df, step) == "sql result" and seen["kw"][0] is df


@pytest.mark.parametrize("kind, op", [("RUN_FILTER", "_step_run_filter"), ("RUN_FORMULA", "_step_run_formula"),
                                      ("RUN_CODE", "_step_run_code")])
def test_formula_filter_and_code_kinds_reach_their_operations(df, kind, op):
    class Runner(TableCraftC):
        pass

    setattr(Runner, op, staticmethod(lambda df, step: ("ran", op)))
    assert Runner().run_step(df, make_step(kind)) == ("ran", op)


def test_errors_of_operations_pass_unchanged(df):
    with pytest.raises(KeyError):
        TableCraftC().run_step(df, make_step("DELETE_COLUMNS"))
    assert list(df.columns) == ["a", "b"]
