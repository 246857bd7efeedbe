"""Formula steps: the vectorised and the per-row road, the namespaces, the
engines' branches, instant evaluation and the failures that leave the frame
as it was."""
from __future__ import annotations

import ast
import datetime
import decimal
import math
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st

from tablecraft_support import MISSING, make_step, plain, raised, spark_jobs_started, spark_translation_road
from tarvenacore.tablecraft import TableCraftC
from tarvenacore.tablecraft2 import TableCraftC2

run_formula = TableCraftC._step_run_formula


def formula_step(formula, new="x", **more):
    return make_step("RUN_FORMULA", NEW_COLUMN_NAME=new, FORMULA_EXPRESSION=formula, **more)


@pytest.fixture
def frame():
    # index not 0..n-1, as after a filter
    return pd.DataFrame({"a": [1.5, -2.0, None, -4.0], "b": [1, 2, 3, 4], "s": ["p", "q", "r", None]},
                        index=[7, 3, 9, 1])


@pytest.fixture
def per_row(monkeypatch):
    """Forces the per-row road for formulas whose functions all have a vectorised form."""
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))


def test_vectorised_step_sets_the_column_and_returns_the_same_frame(frame):
    assert TableCraftC._all_f_has_fast("col[b] * 2")
    out = run_formula(frame, formula_step("col[b] * 2"))
    assert out is frame and list(out["x"]) == [2, 4, 6, 8]
    run_formula(frame, formula_step("1 + 2", new="b"))  # an existing column is replaced, the constant spread
    assert list(frame["b"]) == [3, 3, 3, 3] and list(frame.index) == [7, 3, 9, 1]


def test_vectorised_constants_never_misalign_on_a_relabelled_frame(frame, monkeypatch):
    # a vectorised function that spreads a constant to a full column labelled 0..n-1
    monkeypatch.setattr(TableCraftC2, "trv_spread_fast",
                        staticmethod(lambda eng, n, v: pd.Series([v] * n)), raising=False)
    filtered = frame[frame["b"] > 1].copy()
    run_formula(filtered, formula_step("TableCraftC2.trv_spread_fast('PANDAS', 3, 5) + col[b]"))
    assert list(filtered["x"]) == [7, 8, 9]


FORMULAS = ["ABS(col[a]) + col[b] * 2", "POWER(col[b], 2) - SQRT(ABS(col[b]))", "col[b] > 2",
            "ABS(col[a]) + PI()", "-col[b] / 4 + 1"]


@pytest.mark.parametrize("formula", FORMULAS)
def test_both_roads_agree_on_a_filtered_frame(frame, formula, monkeypatch):
    filtered = frame[frame["b"] > 1].copy()
    fast = run_formula(filtered.copy(), formula_step(formula))["x"]
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    slow = run_formula(filtered.copy(), formula_step(formula))["x"]
    pd.testing.assert_series_equal(fast, slow, check_dtype=False)
    assert list(slow.index) == [3, 9, 1]


def test_per_row_road_hands_each_cell_as_its_columns_python_value(monkeypatch, per_row):
    seen = []
    monkeypatch.setattr(TableCraftC2, "trv_probe", staticmethod(lambda *v: seen.append(v) or len(seen)), raising=False)
    df = pd.DataFrame({"i": [1, 2], "n": pd.array([5, None], dtype="Int64"), "t": ["u", None],
                       "d": pd.to_datetime(["2024-01-01", None])}, index=[4, 2])
    out = run_formula(df, formula_step("TableCraftC2.trv_probe(col[i], col[n], col[t], col[d], col[i])"))
    assert list(out["x"]) == [1, 2] and list(out.index) == [4, 2]
    (i0, n0, t0, d0, _), (i1, n1, t1, d1, _) = seen
    assert type(i0) is int and n0 == 5 and n1 is pd.NA and t0 == "u" and t1 is None
    assert d0 == pd.Timestamp("2024-01-01") and d1 is pd.NaT


def test_per_row_road_with_a_function_without_vectorised_form(frame):
    assert not TableCraftC._all_f_has_fast("FACT(col[b]) + 1")
    assert list(run_formula(frame, formula_step("FACT(col[b]) + 1"))["x"]) == [2, 3, 7, 25]
    empty = frame.iloc[:0].copy()
    assert len(run_formula(empty, formula_step("FACT(col[b])"))["x"]) == 0


@pytest.mark.parametrize("road", ["vectorised", "per row"])
def test_namespace_reaches_no_built_in(frame, monkeypatch, road):
    seen = {}

    def probe():
        import sys
        f = sys._getframe(1)
        seen.update(globals=dict(f.f_globals), locals=set(f.f_locals))
        return 1

    if road == "per row":
        monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    TableCraftC2.trv_probe2 = staticmethod(probe)
    try:
        run_formula(frame, formula_step("TableCraftC2.trv_probe2() + col[b]"))
    finally:
        del TableCraftC2.trv_probe2
    assert set(seen["globals"]["__builtins__"]) == {"__import__"}
    if road == "vectorised":
        assert set(seen["globals"]) == {"__builtins__"} and seen["locals"] == {"TableCraftC2", "df"}
    else:
        # the row driver runs the formula as one function whose single
        # namespace holds the same names: nothing more is reachable
        assert set(seen["globals"]) == seen["locals"] == {"__builtins__", "TableCraftC2", "_trv_row"}


@pytest.mark.parametrize("formula, exc", [
    ("len(col[b])", NameError),   # a built-in by its own name: the name error, before evaluation
    ("FOO(col[b])", NameError),
    ("ABS(col[b]", SyntaxError),
    ("col[b", AttributeError),
    ("ABS(col[missing])", KeyError),
    ("FACT(col[missing])", KeyError),
])
def test_failures_leave_the_frame_unchanged(frame, formula, exc):
    before = frame.copy()
    with pytest.raises(exc):
        run_formula(frame, formula_step(formula))
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("formula", [
    "col[b].to_csv('{p}')", "df.to_csv('{p}')", "open('{p}', 'w')", "[open('{p}', 'w') for _ in col[b]]",
    "TableCraftC2.trv_abs.__globals__['__builtins__']['open']('{p}', 'w')",
    "getattr(df, 'to_csv')('{p}')", "(lambda: 1)()", "__import__('os').system('touch {p}')",
])
@pytest.mark.parametrize("fast", [True, False])
def test_hostile_formulas_have_no_effect(frame, formula, fast, tmp_path, monkeypatch):
    target = tmp_path / "out.csv"
    if not fast:
        monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    before = frame.copy()
    with pytest.raises((RuntimeError, NameError)):  # NameError: a built-in such as open is bound nowhere
        run_formula(frame, formula_step(formula.format(p=target)))
    assert not target.exists()
    pd.testing.assert_frame_equal(frame, before)


def test_parameters_are_read_in_order_and_checked(frame):
    with pytest.raises(KeyError, match="NEW_COLUMN_NAME"):
        run_formula(frame, make_step("RUN_FORMULA"))
    with pytest.raises(KeyError, match="FORMULA_EXPRESSION"):
        run_formula(frame, make_step("RUN_FORMULA", NEW_COLUMN_NAME="x"))
    with pytest.raises(TypeError, match="data_type"):
        run_formula(frame, formula_step("1", FORMULA_RETURN_TYPE=3))
    with pytest.raises(TypeError, match="formula_str"):
        run_formula(frame, formula_step(3))
    with pytest.raises(AttributeError, match="DataFrame type .*dict unknown"):
        run_formula({}, formula_step("1"))
    with pytest.raises(TypeError, match="eval_statement"):
        TableCraftC._get_lambda_compiled(None)
    code = TableCraftC._get_lambda_compiled("1 + 2")
    assert code.co_filename == "<formula>" and eval(code) == 3


def fake_frame(module):
    """A frame whose class looks like another engine's; records apply calls."""
    class DataFrame:
        shape = (2, 1)
        dtypes = pd.Series({"b": np.dtype("int64")})

        def __init__(self):
            self.cols, self.calls = {}, []

        def apply(self, fn, **kw):
            self.calls.append(kw)
            return [fn({"b": 1}), fn({"b": 2})]

        def map_partitions(self, fn, *args, **kw):
            self.calls.append({"partitions": True, **kw})
            return []

        def __setitem__(self, key, value):
            self.cols[key] = value

        def copy(self):  # (a partitioned frame's column is set on its copy: this fake records on itself)
            return self
    DataFrame.__module__ = module
    return DataFrame()


def test_rapids_per_row():
    module, engine = "cudf.core.dataframe", "RAPIDS"
    df = fake_frame(module)
    assert run_formula(df, formula_step("FACT(col[b])")) is df
    assert df.calls == [{"axis": 1}] and df.cols["x"] == [1.0, 2.0]
    for return_type in ("Text", "None"):
        with pytest.raises(AttributeError) as info:
            run_formula(df, formula_step("FACT(col[b])", FORMULA_RETURN_TYPE=return_type))
        assert str(info.value) == "Wrong engine " + engine
    assert list(df.cols) == ["x"] and len(df.calls) == 1


@pytest.mark.parametrize("module", ["dask_cudf.core", "dask.dataframe.core"])
@pytest.mark.parametrize("return_type, meta", [(None, "object"), ("Text", "object"), ("Date Time", "datetime64[D]"),
                                               ("Integer", "i8"), ("Decimal", "f8"), ("Boolean", "bool"),
                                               ("", "object"), ("None", "object"), ("Int64", "Int64")])
def test_partitioned_engines_apply_with_meta(module, return_type, meta):
    df = fake_frame(module)
    extra = {} if return_type is None else {"FORMULA_RETURN_TYPE": return_type}
    run_formula(df, formula_step("FACT(col[b])", **extra))
    # Dask's partitions are pandas frames, on which the row road runs as on pandas
    way = {"partitions": True} if module.startswith("dask.") else {"axis": 1}
    assert df.calls == [{**way, "meta": ("x", meta)}]


def test_pandas_ignores_the_return_type(frame):
    out = run_formula(frame, formula_step("FACT(col[b])", FORMULA_RETURN_TYPE="Text"))
    assert list(out["x"]) == [1.0, 2.0, 6.0, 24.0]


def test_dask_frame_on_both_roads(frame):
    dd = pytest.importorskip("dask.dataframe")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ddf = dd.from_pandas(frame, npartitions=2)
        # Dask's shape does not count rows as a whole number: the row-wise road with meta instead
        out = run_formula(ddf, formula_step("ABS(col[b]) * 2"))
        assert out.compute(scheduler="sync")["x"].to_dict() == {7: 2, 3: 4, 9: 6, 1: 8}
        slow = run_formula(dd.from_pandas(frame, npartitions=2), formula_step("FACT(col[b])", FORMULA_RETURN_TYPE="Decimal"))
        assert str(slow.dtypes["x"]) == "float64"
        assert slow.compute(scheduler="sync")["x"].to_dict() == {7: 1.0, 3: 2.0, 9: 6.0, 1: 24.0}


# ---- functions without parameters: one column of the frame's length on every road ------------------------------

NOW = pd.Timestamp.now()
# each catalogue function without parameters: a test of one row's value (`i`: the row's position in the frame)
PARAMETERLESS = {
    "CREATE_INDICES": lambda v, i: v == i and type(v) in (int, np.int64),
    "PI": lambda v, i: v == math.pi,
    "RAND": lambda v, i: 0 <= v < 1,
    "NA": lambda v, i: v is None,
    "TRUE": lambda v, i: v is True or v is np.True_,
    "FALSE": lambda v, i: v is False or v is np.False_,
    "NOW": lambda v, i: abs(pd.Timestamp(v) - NOW) < pd.Timedelta(days=1),
    "TODAY": lambda v, i: pd.Timestamp(v) == pd.Timestamp(v).normalize(),
}


def test_every_parameterless_catalogue_function_has_a_row():
    assert {r[1] for r in TableCraftC2.arr_fn if not r[6]} == set(PARAMETERLESS)


def parameterless_road(road, frame, formula, monkeypatch):
    if road == "rows":
        monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    if road == "dask":
        dd = pytest.importorskip("dask.dataframe")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            # three partitions, the middle one emptied
            ddf = dd.from_pandas(frame, npartitions=3, sort=False)
            ddf = ddf[ddf["b"] != 9]
            out = run_formula(ddf, formula_step(formula)).compute(scheduler="sync")
        return out["x"].tolist(), len(out)
    if road == "instant":
        return [TableCraftC.instant_eval(formula, frame, i) for i in range(len(frame))], len(frame)
    out = run_formula(frame, formula_step(formula))
    return out["x"].tolist(), len(frame)


@pytest.mark.parametrize("road", ["vectorised", "rows", "dask", "instant"])
@pytest.mark.parametrize("name", sorted(PARAMETERLESS))
def test_parameterless_functions_give_one_column_of_the_frames_length(name, road, monkeypatch):
    # (CREATE_INDICES gave 0 on every row per row and on Dask, and an n x n grid beside a column)
    frame = pd.DataFrame({"b": [4, 8, 9, 9, 1, 2]}, index=[7, 3, 9, 1, 0, 5])
    got, rows = parameterless_road(road, frame, name + "()", monkeypatch)
    assert len(got) == rows and all(PARAMETERLESS[name](v, i) for i, v in enumerate(got)), got
    if name == "CREATE_INDICES":
        texts, _ = parameterless_road(road, frame, "STR(CREATE_INDICES())", monkeypatch)
        assert texts == [str(i) for i in range(rows)]  # (was "ValueError: 2")
        summed, _ = parameterless_road(road, frame, "col[b] + CREATE_INDICES()", monkeypatch)
        kept = frame[frame["b"] != 9] if road == "dask" else frame
        assert summed == [b + i for i, b in enumerate(kept["b"])]


@pytest.mark.parametrize("road", ["vectorised", "rows", "dask", "instant"])
def test_a_users_column_of_the_positions_columns_name_is_read_as_it_is(road, monkeypatch):
    # (was read as the positions, and overwritten by them, on every road; refused on Spark)
    frame = pd.DataFrame({"__trv_row_position__": [10, 20, 30, 40, 50, 60], "__trv_row_position1__": [0] * 6,
                          "b": [4, 8, 9, 9, 1, 2]}, index=list("uvwxyz"))
    kept = frame[frame["b"] != 9] if road == "dask" else frame
    got, _ = parameterless_road(road, frame, "col[__trv_row_position__]", monkeypatch)
    assert got == kept["__trv_row_position__"].tolist()
    got, _ = parameterless_road(road, frame, "col[__trv_row_position__] + CREATE_INDICES()", monkeypatch)
    assert got == [v + i for i, v in enumerate(kept["__trv_row_position__"])]
    if road != "instant":
        given = frame[["__trv_row_position__", "__trv_row_position1__", "b"]].copy()
        if road == "dask":
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                given = pytest.importorskip("dask.dataframe").from_pandas(given, npartitions=3, sort=False)
                out = run_formula(given, formula_step("CREATE_INDICES() * 2")).compute(scheduler="sync")
        else:
            out = run_formula(given, formula_step("CREATE_INDICES() * 2"))
        assert list(out.columns) == ["__trv_row_position__", "__trv_row_position1__", "b", "x"] and out["__trv_row_position__"].tolist() == [
            10, 20, 30, 40, 50, 60] and out["x"].tolist() == [0, 2, 4, 6, 8, 10]


def test_parameterless_functions_beside_a_column_are_sized_before_any_work():
    # a column beside the positions is a column of the frame's length, never a grid of n x n
    frame = pd.DataFrame({"p": np.arange(20_000, dtype=float)})
    out = run_formula(frame, formula_step("col[p] + CREATE_INDICES()"))
    assert out["x"].shape == (20_000,) and out["x"].iloc[-1] == 2 * 19_999


def test_spark_numbers_the_whole_frames_rows(spark):
    ps = pytest.importorskip("pyspark.pandas")
    df = ps.from_pandas(pd.DataFrame({"p": [1.0, 2.0, 3.0, 4.0, 5.0]}, index=[5, 3, 9, 1, 0]))
    out = run_formula(df, formula_step("col[p] + CREATE_INDICES()"))
    assert out is df and out.to_pandas()["x"].tolist() == [1.0, 3.0, 5.0, 7.0, 9.0] and list(out.columns) == ["p", "x"]
    assert run_formula(df, formula_step("STR(CREATE_INDICES())")).to_pandas()["x"].tolist() == list("01234")
    # after a filter, beside a column of the user's that has the positions column's name
    named = ps.from_pandas(pd.DataFrame({"__trv_row_position__": [7, 8, 9, 10], "q": [1, 0, 1, 1]}))
    named = named[named["q"] == 1]
    out = run_formula(named, formula_step("col[__trv_row_position__] * 10 + CREATE_INDICES()")).to_pandas()
    assert out["x"].tolist() == [70, 91, 102] and list(out.columns) == ["__trv_row_position__", "q", "x"]


# ---- the constants of a step: NOW() and TODAY() one instant for all of its rows, on every road -------------------

# the catalogue's functions whose value is a constant of the step (the marker of what a value is made of)
STEP_CONSTANTS = sorted(name for name, said in TableCraftC2._value_of.items() if said == "step constant")


@pytest.fixture
def moving_clock(monkeypatch):
    """NOW's and TODAY's vectorised forms as a clock that moves on a second (a day) at each reading, and their
    per-row forms refused: a step that reads the clock for each row, partition or batch shows several values, and one
    that reads it elsewhere (another process) a value this clock never gave. Returns the moments it gave, by name."""
    given = {"NOW": [], "TODAY": []}

    def reading(name, start, unit):
        def fast(engine, row_count):
            value = np.datetime64(start) + np.timedelta64(len(given[name]), unit)
            given[name].append(pd.Timestamp(value))
            return value
        return staticmethod(fast)

    def each_row():
        raise AssertionError("a step read the clock row by row")

    monkeypatch.setattr(TableCraftC2, "trv_now_fast", reading("NOW", "2001-02-03T04:05:06", "s"))
    monkeypatch.setattr(TableCraftC2, "trv_today_fast", reading("TODAY", "2001-02-03", "D"))
    monkeypatch.setattr(TableCraftC2, "trv_now", staticmethod(each_row))
    monkeypatch.setattr(TableCraftC2, "trv_today", staticmethod(each_row))
    return given


def instants_frame(rows=4000):
    # floats held as objects, which take each row's road by themselves
    return pd.DataFrame({"b": np.arange(rows), "o": pd.Series(np.arange(rows) / 2 + 1, dtype=object)})


def step_values_on(road, formula, monkeypatch, frame=None):
    """Each row's value of the formula step on the road, as a list of plain values."""
    frame = instants_frame() if frame is None else frame
    if road == "rows":
        monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    if road in ("dask", "dask-processes"):
        dask = pytest.importorskip("dask")
        dd = pytest.importorskip("dask.dataframe")
        with warnings.catch_warnings(), dask.config.set({"dataframe.convert-string": False}):
            warnings.simplefilter("ignore")
            out = run_formula(dd.from_pandas(frame, npartitions=4, sort=False), formula_step(formula))["x"]
            out = (out.compute(scheduler="processes", num_workers=2) if road == "dask-processes"
                   else out.compute(scheduler="sync"))
    elif road in ("spark", "spark-translated"):
        ps = pytest.importorskip("pyspark.pandas")
        psdf = ps.from_pandas(frame[["b"]]).spark.repartition(4)
        with spark_translation_road("everything" if road == "spark-translated" else "table"):
            out = run_formula(psdf, formula_step(formula))["x"].to_pandas()
    else:
        out = run_formula(frame.copy(), formula_step(formula))["x"]
    if road == "rows":
        monkeypatch.setattr(TableCraftC, "_all_f_has_fast", TableCraftC.__dict__["_all_f_has_fast"])
    return [plain(v) for v in out.tolist()]


# each formula, and whether the one value its rows hold is made of moments the clock gave (now, today) for the step
ONE_INSTANT = {
    "NOW()": lambda v, now, today: pd.Timestamp(v) in now,
    "TODAY()": lambda v, now, today: pd.Timestamp(v) in today,
    "NOW() - NOW()": lambda v, now, today: v == pd.Timedelta(0),
    # a condition of each row, its branches the one value
    "IF(col[b] > 2, NOW(), NOW())": lambda v, now, today: pd.Timestamp(v) in now,
    "STR(NOW())": lambda v, now, today: v in {str(t) for t in now},
    "DAYS(NOW(), TODAY())": lambda v, now, today: v in {(n - t).days for n in now for t in today},
}


def assert_one_instant(values, formula, now, today):
    assert len({repr(v) for v in values}) == 1, (formula, sorted({repr(v) for v in values})[:5])
    assert ONE_INSTANT[formula](values[0], now, today), (formula, values[0], now, today)


# (Dask's partitions in other processes: a formula of each road)
@pytest.mark.parametrize("formula, road", [(f, r) for f in ONE_INSTANT for r in ("vectorised", "rows", "dask")] + [
    (f, "dask-processes") for f in ("NOW()", "IF(col[b] > 2, NOW(), NOW())")])
def test_a_steps_now_and_today_are_one_value_in_every_row(road, formula, moving_clock, monkeypatch):
    # (the per-row road read the clock for each row, Dask for each partition, another process its own clock)
    values = step_values_on(road, formula, monkeypatch)
    assert len(values) == 4000
    assert_one_instant(values, formula, moving_clock["NOW"], moving_clock["TODAY"])


@pytest.mark.parametrize("road", ["spark", "spark-translated"])
def test_a_steps_now_is_one_value_in_every_spark_batch(road, spark, moving_clock, monkeypatch):
    for formula in ("NOW()", "IF(col[b] > 2, NOW(), NOW())", "NOW() - NOW()"):
        values = step_values_on(road, formula, monkeypatch)
        assert len(values) == 4000
        assert_one_instant(values, formula, moving_clock["NOW"], moving_clock["TODAY"])


@pytest.mark.parametrize("road", ["vectorised", "rows", "dask"])
def test_two_nows_and_a_today_of_one_step_agree(road, monkeypatch):
    # on the machine's own clock: TODAY is the date of the step's NOW, and its two NOWs are one
    formula = "CONCAT(STR(NOW()), '|', STR(NOW()), '|', STR(TODAY()))"
    values = step_values_on(road, formula, monkeypatch, instants_frame(300))
    assert len(set(values)) == 1, sorted(set(values))[:5]
    now, again, today = values[0].split("|")
    assert now == again and pd.Timestamp(today) == pd.Timestamp(now).normalize()
    # two steps one after the other: each its own one value
    for formula in ("NOW()", "TODAY()"):
        for _ in range(2):
            assert len(set(step_values_on(road, formula, monkeypatch, instants_frame(300)))) == 1


def test_instant_eval_reads_the_clock_once(moving_clock):
    frame = instants_frame(3)
    assert TableCraftC.instant_eval("NOW() - NOW()", frame, -1) == pd.Timedelta(0)
    # one row, on each row's road (a float held as an object) and on the vectorised one
    for formula in ("IF(col[o] > 0, NOW() - NOW(), 1)", "IF(col[b] >= 0, NOW() - NOW(), TODAY() - TODAY())"):
        assert TableCraftC.instant_eval(formula, frame, 2) == pd.Timedelta(0)
    assert pd.Timestamp(TableCraftC.instant_eval("IF(col[o] > 0, NOW(), 1)", frame, 1)) in moving_clock["NOW"]


def same_value(got, want):
    return got == want or (isinstance(want, (datetime.date, pd.Timestamp)) and pd.Timestamp(got) == pd.Timestamp(want))


@pytest.mark.parametrize("name", STEP_CONSTANTS)
@pytest.mark.parametrize("road", ["vectorised", "rows", "dask"])
def test_every_constant_of_the_step_is_taken_by_its_vectorised_form_for_all_rows(name, road, monkeypatch):
    # the rule's list is the catalogue's marker: a function so marked that a road calls for each row fails here
    per_row, fast = "trv_" + name.lower(), "trv_" + name.lower() + "_fast"
    real = getattr(TableCraftC2, fast)
    given = []

    def counted(engine, row_count):
        given.append(real(engine, row_count))
        return given[-1]

    def each_row():
        raise AssertionError(f"a step called {per_row} for a row")

    monkeypatch.setattr(TableCraftC2, fast, staticmethod(counted))
    monkeypatch.setattr(TableCraftC2, per_row, staticmethod(each_row))
    for formula in (f"{name}()", f"IF(col[o] > 0, {name}(), {name}())"):
        values = step_values_on(road, formula, monkeypatch, instants_frame(50))
        assert len(values) == 50 and len({repr(v) for v in values}) == 1, (formula, values[:3])
        assert given and same_value(values[0], plain(given[-1])), (formula, values[0], given)


def test_dask_step_that_fails_at_compute_leaves_the_frame_as_it_was():
    dd = pytest.importorskip("dask.dataframe")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        given = dd.from_pandas(pd.DataFrame({"a": [1, 2 ** 62, 3, 2 ** 62]}), npartitions=2)
        out = run_formula(given, formula_step("col[a] * 4"))
        with pytest.raises(OverflowError):
            out.compute(scheduler="sync")
        assert given.compute(scheduler="sync").to_dict("list") == {"a": [1, 2 ** 62, 3, 2 ** 62]}
        assert list(given.columns) == ["a"]


@pytest.mark.parametrize("fills", [["x", "y", None, "z"], ["x", "5", None, " 7 "], ["x", "300", None, "2.5"]])
@pytest.mark.parametrize("texts", ["object", "string", "string[pyarrow]"])
@pytest.mark.parametrize("numbers", [pd.Categorical([1, None, 2, None]), pd.array([1, None, 2, None], dtype="Int64"),
                                     pd.array([1, None, 2, None], dtype="UInt8"),
                                     pd.array([1, None, 2, None], dtype="Float64")])
def test_ifna_of_integers_with_gaps_takes_a_column_of_texts(numbers, texts, fills, per_row, monkeypatch):
    # each row gives a value: a category of integers (read by its values) or nullable numbers, its gaps
    # filled from a column of texts, which stay texts (was "invalid literal for int() with base 10: 'y'";
    # texts that spell a number became that number, 300 an overflow of uint8)
    df = pd.DataFrame({"c": numbers, "t": pd.array(fills, dtype=texts)})
    want = [1, fills[1], 2, fills[3]]
    assert run_formula(df.copy(), formula_step("IFNA(col[c], col[t])"))["x"].tolist() == want  # each row
    monkeypatch.undo()
    assert run_formula(df.copy(), formula_step("IFNA(col[c], col[t])"))["x"].tolist() == want
    dd = pytest.importorskip("dask.dataframe")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = run_formula(dd.from_pandas(df, npartitions=2), formula_step("IFNA(col[c], col[t])"))
        assert out.compute(scheduler="sync")["x"].tolist() == want


def kinds_in_order(values):
    """(integers, numbers, missing, others) of an object column as each value is read in order, up to the
    first that makes texts meet numbers."""
    integers = numbers = missing = others = False
    for v in values:
        if type(v) is str:
            others = True
        elif type(v) is int:
            integers = True
        elif v is None or v is pd.NA:
            missing = True
        elif isinstance(v, float):
            missing, numbers = (True, numbers) if math.isnan(v) else (missing, True)
        elif isinstance(v, (bool, np.bool_)):
            numbers = True
        elif isinstance(v, np.integer):
            integers = True
        else:
            others = True
        if others and (integers or numbers):
            break
    return integers, numbers, missing, others


LARGE = 400_000  # read in several parts


@pytest.mark.threaded
@pytest.mark.parametrize("place", [{}, {350_000: np.float64(2.5)}, {300_000: 7, 350_000: None},
                                   {5: None, 300_000: 7}, {390_000: True}, {280_000: float("nan")},
                                   {0: 3, 399_999: "t"}, {270_000: np.int32(4), 380_000: None},
                                   # the odd object alone in the first part, the last, either side of a boundary
                                   {0: 7}, {399_999: 7}, {99_999: 7}, {100_000: 7}, {199_999: None, 200_000: "t"},
                                   {299_999: datetime.date(2024, 1, 1), 300_000: 7}, {131_071: 2, 131_072: "t"}])
@pytest.mark.parametrize("missing_every", [None, 10])
@pytest.mark.parametrize("base", ["t", 1.5])
def test_the_kinds_of_a_large_object_column_are_the_ones_read_in_order(place, missing_every, base):
    from tarvenacore import tablecraft
    values = np.array([base] * LARGE, dtype=object)
    if missing_every:
        values[7::missing_every] = None
    for at, v in place.items():
        values[at] = v
    got = tablecraft._column_kinds(pd.DataFrame({"c": values}), ["c"])["c"]
    assert tuple(got) == kinds_in_order(values)


REPEATED = "^Column 'a' appears more than once in the frame: a formula or filter reads a column by its name"


@pytest.mark.parametrize("formula", ["col[a] + 1", "FACT(col[a])", "CONCAT(col[a], col[b])"])
def test_a_repeated_column_name_the_formula_reads_is_named(formula):
    # (was "Cannot set a DataFrame with multiple columns", "cannot reindex on an axis with duplicate labels")
    df = pd.DataFrame([[1, 2, "s"], [3, 4, "t"]], columns=["a", "a", "b"])
    with pytest.raises(ValueError, match=REPEATED):
        run_formula(df, formula_step(formula))
    with pytest.raises(ValueError, match=REPEATED):
        TableCraftC.instant_eval(formula, df, 0)
    dd = pytest.importorskip("dask.dataframe")
    with warnings.catch_warnings(), pytest.raises(ValueError, match=REPEATED):
        warnings.simplefilter("ignore")
        run_formula(dd.from_pandas(df, npartitions=1), formula_step(formula))
    assert list(run_formula(df, formula_step("UPPER(col[b])"))["x"]) == ["S", "T"]  # the others read as before
    with pytest.raises(ValueError, match="^Column 'a' appears more than once in the frame: a formula step sets"):
        run_formula(df, formula_step("UPPER(col[b])", new="a"))  # (pandas spread the result across both)
    assert df.columns.tolist() == ["a", "a", "b", "x"] and df.iloc[:, :3].values.tolist() == [[1, 2, "s"], [3, 4, "t"]]
    with pytest.raises(ValueError, match=REPEATED):  # a filter's query reads the whole frame
        TableCraftC._step_run_filter(df, make_step("RUN_FILTER", FILTER_EXPRESSION="b == 's'"))


@pytest.mark.parametrize("rows", [False, True])
def test_a_name_of_several_columns_of_a_frame_with_levels_is_named(rows, monkeypatch):
    # (was "Cannot set a DataFrame with multiple columns", or pandas spreading the result across them)
    if rows:
        monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    df = pd.DataFrame([[1, 2, 3], [4, 5, 6]], columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", "y"), ("b", "z")]))
    with pytest.raises(ValueError, match=REPEATED):
        run_formula(df.copy(), formula_step("col[a] + 1"))
    with pytest.raises(ValueError, match=REPEATED):
        TableCraftC.instant_eval("col[a] + 1", df, 0)
    with pytest.raises(ValueError, match="^Column 'a' appears more than once in the frame: a formula step sets"):
        run_formula(df.copy(), formula_step("1 + 2", new="a"))
    # names repeated only as texts are two names: col[1] reads the column named "1"
    df = pd.DataFrame([[1, 2, 3]], columns=[1, "1", "b"])
    assert run_formula(df, formula_step("col[1] * 10"))["x"].tolist() == [20]


@pytest.mark.parametrize("rows", [False, True])
@pytest.mark.parametrize("formula", ["CREATE_INDICES()", "CREATE_INDICES() + col[b]", "PI()"])
def test_instant_eval_of_a_row_beyond_the_frame_fails_as_for_any_formula(formula, rows, monkeypatch):
    # (CREATE_INDICES gave the row number asked for, or NaN, on a frame without that row)
    if rows:
        monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    df = pd.DataFrame({"b": [1, 2, 3, 4]}, index=list("wxyz"))
    for row in (4, 10, -5):
        with pytest.raises(IndexError):
            TableCraftC.instant_eval(formula, df, row)
    assert TableCraftC.instant_eval(formula, df, -2) == {"CREATE_INDICES()": 2, "PI()": math.pi}.get(formula, 5)


def test_instant_eval(frame):
    before = frame.copy()
    assert TableCraftC.instant_eval("ABS(col[a])", frame, 0) == 1.5
    assert TableCraftC.instant_eval("FACT(col[b])", frame, 0) == 1.0
    assert TableCraftC.instant_eval("FACT(col[b])", frame, -2) == 6.0
    assert TableCraftC.instant_eval("col[b] * 10", frame, -2) == 30
    assert TableCraftC.instant_eval("1 + 2", frame, -1) == 3
    assert TableCraftC.instant_eval("PI()", frame, -1) == pytest.approx(np.pi)
    with pytest.raises(NameError, match="'df'"):
        TableCraftC.instant_eval("col[b] * 2", frame, -1)
    with pytest.raises(NameError, match="'_trv_row'"):
        TableCraftC.instant_eval("FACT(col[b])", frame, -1)
    for formula in ("col[b] * 2", "FACT(col[b])"):
        with pytest.raises(IndexError):
            TableCraftC.instant_eval(formula, frame, 4)
    with pytest.raises(TypeError, match="row_no"):
        TableCraftC.instant_eval("1", frame, True)
    with pytest.raises(TypeError, match="formula_statement"):
        TableCraftC.instant_eval(None, frame, 0)
    pd.testing.assert_frame_equal(frame, before)


def test_instant_eval_makes_the_forms_of_the_one_row_it_runs_on(frame, monkeypatch):
    counts = []
    monkeypatch.setattr(TableCraftC2, "trv_count_fast", staticmethod(lambda eng, n: counts.append(n) or n),
                        raising=False)
    assert TableCraftC.instant_eval("TableCraftC2.trv_count_fast('PANDAS', 1)", frame, 1) == 1
    seen = []
    real = TableCraftC._convert_to_pandas_function
    monkeypatch.setattr(TableCraftC, "_convert_to_pandas_function",
                        staticmethod(lambda e, n, f, u=False: seen.append(n) or real(e, n, f, u)))
    TableCraftC.instant_eval("ABS(col[b])", frame, 1)
    TableCraftC.instant_eval("FACT(col[b])", frame, 1)
    assert seen == [1, -1]  # a function's values of that row beside a constant are one row long alike


@pytest.mark.parametrize("values", [
    [1, 2, 3], [1.5, None, 2.0], [True, False, True], ["a", None, "c"], [1, "a", None],
    [pd.Timestamp("2024-01-01"), None, pd.Timestamp("2024-02-01")], [[1, 2], [3], []], [(1, 2), (3, 4), (5, 6)],
    [pd.NA, 1, 2], [np.int64(3), np.int64(4), np.int64(5)],
], ids=lambda v: type(v[1]).__name__)
def test_per_row_column_has_the_dtype_and_values_of_a_series_of_the_results(per_row, values):
    df = pd.DataFrame({"k": [0, 1, 2]}, index=[5, 6, 7])
    TableCraftC2.trv_pick = staticmethod(lambda k: values[k])
    try:
        out = run_formula(df, formula_step("TableCraftC2.trv_pick(col[k])"))
    finally:
        del TableCraftC2.trv_pick
    pd.testing.assert_series_equal(out["x"], pd.Series(values, index=df.index, name="x"))


# ---- the checked and compiled form is made once per formula, engine and row count


@pytest.fixture
def made(monkeypatch):
    """Counts the forms made: each road decision, rewriting and whitelist parse."""
    import ast
    counts = {"road": 0, "rewrite": 0, "parse": 0}
    road, rewrite, parse = TableCraftC._all_f_has_fast, TableCraftC._convert_to_pandas_function, ast.parse

    def counting(key, fn):
        def call(*a, **kw):
            counts[key] += 1
            return fn(*a, **kw)
        return call
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(counting("road", road)))
    monkeypatch.setattr(TableCraftC, "_convert_to_pandas_function", staticmethod(counting("rewrite", rewrite)))
    monkeypatch.setattr(ast, "parse", counting("parse", parse))
    return counts


@pytest.mark.parametrize("formula, expected", [("ABS(col[a]) * 2 + col[b]", [4.0, 6.0, None, 12.0]),
                                               ("FACT(col[b]) + 1", [2.0, 3.0, 7.0, 25.0])])
def test_a_formula_run_again_is_not_rewritten_checked_or_compiled_again(frame, made, formula, expected):
    run_formula(frame, formula_step(formula))
    first = dict(made)
    assert first["road"] == first["rewrite"] == 1 and first["parse"] >= 1
    for _ in range(3):
        pd.testing.assert_series_equal(run_formula(frame, formula_step(formula))["x"],
                                       pd.Series(expected, index=frame.index, name="x"), check_dtype=False)
    assert made == first
    TableCraftC.instant_eval(formula, frame, 1)  # the form of one row, kept
    once = dict(made)
    TableCraftC.instant_eval(formula, frame, 2)
    assert made == once
    # failures are never kept: each run checks again and fails again
    for _ in range(2):
        with pytest.raises(RuntimeError, match="not supported"):
            run_formula(frame, formula_step("col[b].real"))
    assert made["rewrite"] == once["rewrite"] + 2


def test_forms_are_kept_apart_by_engine_and_row_count(frame, made, monkeypatch):
    seen = []
    monkeypatch.setattr(TableCraftC2, "trv_abs_fast", staticmethod(lambda eng, n, v: seen.append((eng, n)) or abs(v)))
    other = fake_frame("cudf.core.dataframe")
    other.__class__.__getitem__ = lambda self, key: pd.Series([-5, 6])
    for df in (frame, frame.iloc[:2].copy(), frame, other, frame.iloc[:2].copy(), other):
        run_formula(df, formula_step("ABS(col[b])"))
    assert seen == [("PANDAS", 4), ("PANDAS", 2), ("PANDAS", 4), ("RAPIDS", 2), ("PANDAS", 2), ("RAPIDS", 2)]
    assert made["rewrite"] == 3 and list(other.cols["x"]) == [5, 6]


def test_a_kept_form_never_outlives_a_change_of_the_classes(frame, made, monkeypatch):
    run_formula(frame, formula_step("ABS(col[b]) * 2"))
    # a replaced vectorised ABS (replaced, not deleted: a deleted and restored
    # class attribute would move to the end of the class's registry order)
    calls = []
    monkeypatch.setattr(TableCraftC2, "trv_abs_fast",
                        staticmethod(lambda eng, n, v: calls.append((eng, n)) or abs(v)))
    assert list(run_formula(frame, formula_step("ABS(col[b]) * 2"))["x"]) == [2, 4, 6, 8]
    assert calls == [("PANDAS", 4)] and made["rewrite"] == 2
    monkeypatch.setattr(TableCraftC, "_convert_to_pandas_function",
                        staticmethod(lambda e, n, f, u=False: "df['b'] - 1" if u else "_trv_row['b'] - 1"))
    assert list(run_formula(frame, formula_step("ABS(col[b]) * 2"))["x"]) == [0, 1, 2, 3]


def test_a_kept_form_does_not_depend_on_the_frames_columns(frame):
    run_formula(frame, formula_step("col[s] * 2"))
    assert list(frame["x"])[:2] == ["pp", "qq"]
    texts = pd.DataFrame({"s": [1.5, 2.5, 3.5, 4.5]}, index=frame.index)
    assert list(run_formula(texts, formula_step("col[s] * 2"))["x"]) == [3.0, 5.0, 7.0, 9.0]
    with pytest.raises(KeyError):
        run_formula(frame[["a", "b"]].copy(), formula_step("col[s] * 2"))


def test_the_store_keeps_only_recent_formulas(frame, made):
    formulas = [f"col[b] + {i}" for i in range(300)]
    for f in formulas:
        run_formula(frame, formula_step(f))
    run_formula(frame, formula_step(formulas[-1]))
    assert made["rewrite"] == 300
    run_formula(frame, formula_step(formulas[0]))  # long since dropped: made again
    assert made["rewrite"] == 301 and list(frame["x"]) == [1, 2, 3, 4]


def test_threads_share_the_store_without_mixing_forms():
    from concurrent.futures import ThreadPoolExecutor
    frames = [pd.DataFrame({"b": np.arange(n)}, index=np.arange(n) * 3) for n in (3, 5, 8)]

    def work(k):
        for i in range(40):
            df = frames[(k + i) % 3].copy()
            formula = ("ABS(col[b] - %d) * 2" if i % 2 else "FACT(col[b]) + %d") % (i % 5)
            got = run_formula(df, formula_step(formula))["x"].tolist()
            b = df["b"].to_numpy()
            want = (np.abs(b - i % 5) * 2).tolist() if i % 2 else [float(np.prod(np.arange(1, v + 1))) + i % 5 for v in b]
            assert got == want, (formula, len(df))
    with ThreadPoolExecutor(6) as pool:
        list(pool.map(work, range(6)))


@pytest.mark.parametrize("replace", [
    lambda real, e, n, f, u: (real(e, n, f, u), "df['b'].__class__")[1],  # another text than the one checked
    lambda real, e, n, f, u: real(e, n + 1, f, u),  # checked for another row count
], ids=["other text", "other row count"])
def test_the_evaluation_checks_whatever_text_the_conversion_returns(frame, monkeypatch, replace):
    real = TableCraftC._convert_to_pandas_function
    monkeypatch.setattr(TableCraftC, "_convert_to_pandas_function",
                        staticmethod(lambda e, n, f, u=False: replace(real, e, n, f, u)))
    with pytest.raises(RuntimeError, match="not supported"):
        run_formula(frame, formula_step("ABS(col[b]) + 1"))
    assert "x" not in frame


# ---- Spark: the formula runs on each pandas batch, as on pandas -------------------------

SPARK_COLUMNS = {
    "i": pd.Series([0, 1, -3, 7]),
    "n": pd.Series([2, None, 0, -5], dtype="Int64"),
    "f": pd.Series([0.0, 1.5, float("nan"), -2.25]),
    "s": pd.Series(["ab", "", None, "x"], dtype=object),
    "t": pd.Series(["ab", "", None, "Xy"], dtype="string"),
    "c": pd.Series(["ab", "x", None, "ab"], dtype="category"),
    "d": pd.to_datetime(pd.Series(["2020-01-31", "2021-02-28", None, "2023-12-01"])),
}


def missing(value):
    return value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and np.isnan(value))


def plain_values(values):
    """The values with every missing value one and the same, numbers and times compared as such."""
    out = []
    for v in values:
        if isinstance(v, np.generic):
            v = v.item()
        if isinstance(v, np.ndarray):
            v = v.tolist()
        if isinstance(v, pd.Timestamp):
            v = v.to_pydatetime()
        out.append(None if missing(v) else v)
    return out


def batch_outcome(run):
    """('values', plain values) or ('refused', the exception's type and text)."""
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            return "values", plain_values(run().tolist())
    except Exception as e:  # noqa: BLE001 - both roads must refuse alike
        kind, text = raised(e)
        return "refused", (kind.__name__, text)


def on_pandas_and_spark(text, rows=None):
    ps = pytest.importorskip("pyspark.pandas")
    pdf = pd.DataFrame(SPARK_COLUMNS) if rows is None else rows
    want = batch_outcome(lambda: run_formula(pdf.copy(), formula_step(text))["x"])
    got = batch_outcome(lambda: run_formula(ps.from_pandas(pdf), formula_step(text))["x"].to_pandas())
    return got, want


@pytest.mark.parametrize("text", [
    "ISBLANK(col[s])", "EXACT(col[s], col[t])", "col[s] == col[t]", "LN(ABS(col[i]) + 1)", "IF(col[i] > 0, 'p', 'q')",
    "ROUND(col[f], 0)", "YEAR(col[d])", "MONTH(col[d]) + DAY(col[d])", "INT(col[f])", "EDATE_M(col[d], 1)",
    "CONCAT(LEFT(col[t], 1), MID(col[s], 1, 1))", "QUOTIENT(col[i], 2)", "CHAR(col[i] + 66)",
    "CONCAT(col[c], '-', col[n])", "FACT(ABS(col[i]))", "col[s] * col[n]",
])
def test_spark_gives_the_values_pandas_gives(spark, text):
    got, want = on_pandas_and_spark(text)
    assert got == want and want[0] == "values"


def test_spark_refuses_what_pandas_refuses(spark):
    got, want = on_pandas_and_spark("FACT(col[i])")
    assert got == want == ("refused", ("ValueError", "factorial() not defined for negative values"))


def test_spark_category_columns_are_sized_by_their_values(spark):
    ps = pytest.importorskip("pyspark.pandas")
    # Spark holds the codes (small integers); the values are in the column's dtype: no job reads them
    df = ps.from_pandas(pd.DataFrame({"c": pd.Series(["y" * 26_000_000, "x"], dtype="category")}))
    with pytest.raises(ValueError, match="^CONCAT result longer than 100000000 characters"):
        run_formula(df, formula_step("CONCAT(col[c], col[c], col[c], col[c])"))
    assert list(df.columns) == ["c"]


def test_spark_batches_whose_values_change_kind_keep_each_value(spark):
    # the first rows give integers, a later one 2.5: the step's column holds both as floats, none cut
    ps = pytest.importorskip("pyspark.pandas")
    rows = pd.DataFrame({"s": ["1", "2", "2.5"]})
    want = batch_outcome(lambda: run_formula(rows.copy(), formula_step("N(col[s])"))["x"])
    with ps.option_context("compute.shortcut_limit", 1):
        got = batch_outcome(lambda: run_formula(ps.from_pandas(rows), formula_step("N(col[s])"))["x"].to_pandas())
    assert got == want == ("values", [1, 2, 2.5])


@pytest.mark.parametrize("rows_per_batch", [None, 1], ids=["one batch", "a batch of each row"])
@pytest.mark.parametrize("text, rows", [
    # a kind that follows from values every real row holds and no everyday row does: a zero divisor, a negative
    # exponent
    ("col[a] // col[b]", {"a": [7, 8, -9], "b": [2, 0, 3]}),
    ("QUOTIENT(col[a], col[b])", {"a": [7, 8, -9], "b": [2, 0, 3]}),
    ("col[a] // col[b]", {"a": [7, 2 ** 40, -9], "b": [2, 1, 3]}),
    ("col[x] ** col[y]", {"x": [2, 3, 4], "y": [2, -1, 3]}),
    # columns that pandas holds as objects and Spark as dates, decimals and bytes
    ("col[d]", {"d": [datetime.date(2020, 1, 31), None, datetime.date(2021, 3, 1)]}),
    ("col[v] * 2", {"v": [decimal.Decimal("1.50"), decimal.Decimal("10.25"), decimal.Decimal("-2.25")]}),
    ("col[v]", {"v": [decimal.Decimal("1.50"), None, decimal.Decimal("-2.25")]}),
    ("col[bn]", {"bn": [b"AB", None, b""]}),
    # a batch whose rows all take the missing branch
    ("IF(col[i] > 2, col[d], None)", {"i": [0, 7, 1], "d": pd.to_datetime(["2020-01-31", "2023-12-01", None])}),
    ("IF(col[i] > 2, col[d], None)", {"i": [0, 7, 1], "d": [datetime.date(2020, 1, 31), None, None]}),
])
def test_spark_batches_hold_the_values_pandas_gives_where_everyday_rows_differ(spark, text, rows, rows_per_batch):
    if rows_per_batch is not None:
        before = spark.conf.get("spark.sql.execution.arrow.maxRecordsPerBatch")
        spark.conf.set("spark.sql.execution.arrow.maxRecordsPerBatch", rows_per_batch)
    try:
        got, want = on_pandas_and_spark(text, pd.DataFrame(rows))
    finally:
        if rows_per_batch is not None:
            spark.conf.set("spark.sql.execution.arrow.maxRecordsPerBatch", before)
    assert want[0] == "values" and got == want, text


@pytest.mark.parametrize("text, rows, dtype", [
    # integers beyond 2**53 where the numbers of texts are floats
    ("N(col[s])", {"s": ["12345678901234567", "3"]}, "int64"),
    # texts where numbers were declared
    ('IF(col[s] == "1", "one", 2)', {"s": ["1", "1"]}, "object"),
    # a batch of both kinds, and integers beyond 2**53 beside a fraction, which no Spark type holds together
    ('IF(col[s] == "1", "one", 2)', {"s": ["1", "2"]}, "object"),
    ("IF(col[a] > -10, col[a], 2.5)", {"a": [2 ** 53 + 1, -20]}, "object"),
    # decimals of more places than the type Spark's arithmetic gives them (decimal(38,37)): Arrow took 1E-76,
    # 39 places below that scale, for zero
    ("col[a] * col[a]", {"a": [decimal.Decimal("1E-38"), decimal.Decimal("0.5")]}, "object"),
])
def test_spark_batches_refuse_values_their_column_cannot_hold_exactly(spark, text, rows, dtype):
    # pandas gives these values; the step's Spark column, of the kind the probes tell, would cut or convert
    # them: the batch is refused naming its dtype
    ps = pytest.importorskip("pyspark.pandas")
    rows = pd.DataFrame(rows)
    assert batch_outcome(lambda: run_formula(rows.copy(), formula_step(text))["x"])[0] == "values"
    kind, said = batch_outcome(lambda: run_formula(ps.from_pandas(rows), formula_step(text))["x"].to_pandas())
    assert kind == "refused" and said[0] == "TypeError", said
    assert f"values of {dtype} in some rows" in said[1] and "one Spark column cannot hold" in said[1], said


def test_spark_batches_take_the_regex_time_bound(spark, monkeypatch):
    from tarvenacore import tablecraft2
    monkeypatch.setattr(tablecraft2, "_REGEX_SECONDS", 1.0)
    text = "CONTAINS(col[s], '(a+)+b(?=c)')"
    # each row takes a tenth of the bound or less, all of them together several times the bound
    distinct = pd.DataFrame({"s": ["a" * 19 + "x" * i for i in range(100)]})
    got, want = on_pandas_and_spark(text, distinct)
    assert got == want == ("refused", ("ValueError", "Regular expression '(a+)+b(?=c)' takes too long to match"))


# Formulas of one result kind each (a Spark column holds one type), over every column kind above.
SPARK_NUMBERS = ["col[i]", "col[n]", "col[f]", "2", "0", "-1", "1.5"]
SPARK_TEXTS = ["col[s]", "col[t]", "col[c]", "'ab'", "''"]


def number_formulas(inner, words):
    return st.one_of(
        st.builds(lambda op, a, b: f"({a} {op} {b})", st.sampled_from(["+", "-", "*", "/", "//", "%"]), inner, inner),
        st.builds(lambda f, a: f"{f}({a})", st.sampled_from(["ABS", "INT", "LN", "SQRT", "SIGN", "EVEN"]), inner),
        st.builds(lambda f, a, b: f"{f}({a}, {b})", st.sampled_from(["QUOTIENT", "MOD", "ROUND", "MAX", "ADD"]),
                  inner, inner),
        st.builds(lambda a, b, c: f"IF({a} > {b}, {c}, {b})", inner, inner, inner),
        st.builds(lambda t: f"LEN({t})", words),
        st.builds(lambda d: f"{d}(col[d])", st.sampled_from(["YEAR", "MONTH", "DAY"])),
    )


def text_formulas(inner, numbers):
    return st.one_of(
        st.builds(lambda f, t: f"{f}({t})", st.sampled_from(["UPPER", "LOWER", "TRIM", "PROPER"]), inner),
        st.builds(lambda xs: "CONCAT(" + ", ".join(xs) + ")", st.lists(st.one_of(inner, numbers), min_size=1,
                                                                     max_size=3)),
        st.builds(lambda f, t, k: f"{f}({t}, {k})", st.sampled_from(["LEFT", "RIGHT", "REPT"]), inner,
                  st.sampled_from(["0", "1", "2", "col[i]"])),
        st.builds(lambda t: f"MID({t}, 1, 2)", inner),
        st.builds(lambda k: f"CHAR(ABS({k}) + 65)", st.sampled_from(["col[i]", "col[n]"])),
    )


@st.composite
def spark_formulas(draw):
    numbers = st.recursive(st.sampled_from(SPARK_NUMBERS), lambda inner: number_formulas(inner, st.sampled_from(SPARK_TEXTS)),
                           max_leaves=3)
    words = st.recursive(st.sampled_from(SPARK_TEXTS), lambda inner: text_formulas(inner, st.sampled_from(SPARK_NUMBERS)),
                         max_leaves=3)
    flags = st.one_of(
        st.builds(lambda f, t: f"{f}({t})", st.sampled_from(["ISBLANK", "ISTEXT"]), words),
        st.builds(lambda a, b: f"EXACT({a}, {b})", words, words),
        st.builds(lambda op, a, b: f"({a} {op} {b})", st.sampled_from(["==", "!=", "<", ">="]), numbers, numbers),
        st.builds(lambda a, b: f"({a} == {b})", words, words),
    )
    return draw(st.one_of(numbers, words, flags))


@settings(max_examples=25, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(text=spark_formulas(), rows=st.integers(1, 4))
def test_spark_frames_give_what_pandas_gives(spark, text, rows):
    got, want = on_pandas_and_spark(text, pd.DataFrame(SPARK_COLUMNS).head(rows))
    event(want[0])
    assert got == want, text


BUILT_WITHOUT_A_JOB = [
    ("RUN_FORMULA", "ROUND(col[price] * col[qty], 2)"), ("RUN_FORMULA", "UPPER(TRIM(col[name]))"),
    ("RUN_FORMULA", "CONCAT(col[name], '-', col[qty])"), ("RUN_FORMULA", "col[price] / col[qty]"),
    # results whose kind follows from their values: integers that may hold a gap, numbers of texts, branches
    # of different kinds, flags
    ("RUN_FORMULA", "LEN(col[name])"), ("RUN_FORMULA", "QUOTIENT(col[qty], 4)"), ("RUN_FORMULA", "col[qty] // 3"),
    ("RUN_FORMULA", "N(col[code])"), ("RUN_FORMULA", "VALUE(col[code])"), ("RUN_FORMULA", "N(col[price])"),
    ("RUN_FORMULA", "IF(col[qty] > 10, col[qty], 0.5)"), ("RUN_FORMULA", "IF(col[qty] > 10, 1, None)"),
    ("RUN_FORMULA", "IF(col[qty] > 10, col[name], 'small')"), ("RUN_FORMULA", "ISBLANK(col[name])"),
    ("RUN_FORMULA", "MAX(col[qty])"), ("RUN_FORMULA", "col[qty] * col[price]"),
    ("RUN_FILTER", "col[price] * col[qty] > 1000"), ("RUN_FILTER", "col[name].contains('a')"),
    ("RUN_FILTER", "col[name] != 'beta' and col[qty] % 3 == 1"),
]
# columns of Spark's decimals and arrays, and a branch no everyday row takes beside a missing value
BUILT_WITHOUT_A_JOB_OF_SPARK_KINDS = [
    ("RUN_FORMULA", "col[cost] * col[qty]"), ("RUN_FORMULA", "ROUND(col[cost], 1)"),
    ("RUN_FORMULA", "IF(col[qty] > 10, col[cost], None)"), ("RUN_FORMULA", "IF(col[qty] > 10, col[sizes], None)"),
    ("RUN_FORMULA", "IF(col[qty] > 5000, 1, None)"), ("RUN_FORMULA", "IF(col[qty] < 5000, None, col[qty])"),
    ("RUN_FORMULA", "IF(col[qty] < -5000, CONCAT(col[name], 'x'), None)"),
]
# columns of maps, structs and arrays of structs read for a plain result, and the IF of a missing value over
# columns whose names Python's grammar does not read (spaces, quotes, dots)
BUILT_WITHOUT_A_JOB_OF_NESTED_KINDS = [
    ("RUN_FORMULA", "ISBLANK(col[attrs])"), ("RUN_FORMULA", "STR(col[attrs])"),
    ("RUN_FORMULA", "IF(ISBLANK(col[maker]), 0, col[qty])"), ("RUN_FORMULA", "ISBLANK(col[parts])"),
    ("RUN_FORMULA", "TYPE(col[parts])"), ("RUN_FORMULA", "STR(col[maker])"), ("RUN_FORMULA", "TYPE(col[maker])"),
    ("RUN_FORMULA", "CONCAT(STR(col[maker]), col[sizes])"),
    # results of maps, structs and arrays of structs a column hands through: that column's Spark type
    ("RUN_FORMULA", "col[attrs]"), ("RUN_FORMULA", "col[maker]"), ("RUN_FORMULA", "col[parts]"),
    ("RUN_FORMULA", "IF(col[qty] > 10, col[attrs], None)"), ("RUN_FORMULA", "IF(col[qty] < -5000, None, col[maker])"),
    ("RUN_FORMULA", "IF(col[qty] > 5000, col[attrs], None)"),
    ("RUN_FORMULA", "IF(col[qty] > 5000, col[unit price], None)"),
    ("RUN_FORMULA", "IF(col[qty] < 5000, None, col[o'clock] * 2)"),
    ("RUN_FORMULA", "IF(col[v.2] == 'never', CONCAT(col[v.2], \"']\"), None)"),
    # names holding "col[", ")", ",", both quotes and non-ASCII letters, read more than once, over lines, and an
    # IF of a missing value inside another
    ("RUN_FORMULA", "IF(col[qty] < -5000, col[col[é, \"x)] + col[col[é, \"x)] * 2, None)"),
    ("RUN_FORMULA", "IF(col[qty] > -5000,\r\n  None, CONCAT(col[v.2], ',)', col[col[é, \"x)]))"),
    ("RUN_FORMULA", "IF(col[qty] < -5000, None, IF(col[col[é, \"x)] > 1e9, col[o'clock], None))"),
    ("RUN_FORMULA", "IF(col[qty] < -5000, LEN('é)ü, None') + col[unit price], None)"),
]


@pytest.mark.parametrize("kind, text", BUILT_WITHOUT_A_JOB + BUILT_WITHOUT_A_JOB_OF_SPARK_KINDS
                         + BUILT_WITHOUT_A_JOB_OF_NESTED_KINDS)
def test_building_a_spark_step_starts_no_job(spark, kind, text):
    # the step's types and the columns' largest values come from the frame's plan and its batches, so only the
    # action that reads the step's result runs on the frame; what it gives is what pandas gives on its rows
    pytest.importorskip("pyspark.pandas")
    from pyspark.sql import types as T
    schema = T.StructType([T.StructField("price", T.DoubleType()), T.StructField("qty", T.LongType()),
                           T.StructField("name", T.StringType()), T.StructField("code", T.StringType()),
                           T.StructField("cost", T.DecimalType(10, 2)),
                           T.StructField("sizes", T.ArrayType(T.LongType())),
                           T.StructField("attrs", T.MapType(T.StringType(), T.LongType())),
                           T.StructField("maker", T.StructType([T.StructField("id", T.LongType()),
                                                                T.StructField("city", T.StringType())])),
                           T.StructField("parts", T.ArrayType(T.StructType([T.StructField("n", T.LongType())]))),
                           T.StructField("unit price", T.DoubleType()), T.StructField("o'clock", T.DoubleType()),
                           T.StructField("v.2", T.StringType()), T.StructField('col[é, "x)', T.DoubleType())])
    D = decimal.Decimal
    rows = [(12.5, 100, "  alpha ", "1", D("12.50"), [1, 2], {"a": 1}, (1, "Oslo"), [(1,), (2,)], 1.5, 9.0, "p", 1.0),
            (99.0, 11, "beta", "2.5", D("-99.99"), [], {}, None, [], None, None, None, None),
            (0.25, 3, None, None, D("0.25"), None, None, (None, None), None, -2.0, 0.5, "", -3.5),
            (40.0, 30, "gamma", "-4", D("40.00"), [5], {"b": 2, "c": 3}, (4, None), [(3,)], 0.0, -7.0, "never", 0.0),
            (None, 7, "delta", "7", D("1.05"), [3, 4, 5], {"d": 4}, (5, "Rome"), [(None,)], 8.25, 12.0, "q", 2e9)]
    psdf = spark.createDataFrame(rows, schema).pandas_api()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pdf = psdf.to_pandas()
    step = (formula_step(text) if kind == "RUN_FORMULA" else make_step("RUN_FILTER", FILTER_EXPRESSION=text))
    run = TableCraftC._step_run_formula if kind == "RUN_FORMULA" else TableCraftC._step_run_filter
    with spark_jobs_started(spark) as jobs:
        built = run(psdf, step)
    assert jobs == []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = run(pdf.copy(), step)
        got = built.to_pandas()
    if kind == "RUN_FORMULA":
        assert plain_values(got["x"].tolist()) == plain_values(want["x"].tolist())
    else:
        assert sorted(got.index.tolist()) == want.index.tolist()


def spark_column_outcomes(psdf, texts, name="x"):
    """Each formula's values on the Spark frame, read from the result's own column alone (a pandas on Spark
    column converts its whole frame to pandas, the columns read included)."""
    return [batch_outcome(lambda: run_formula(psdf, formula_step(text))[[name]].to_pandas()[name]) for text in texts]


def pandas_column_outcomes(pdf, texts, name="x"):
    return [batch_outcome(lambda: run_formula(pdf.copy(), formula_step(text))[name]) for text in texts]


def nested_form_texts(column):
    # what shows a value's form: its type, its text (a Row's fields, an array's dtype: "[1 2]" or "[1. 2.]"),
    # and a function of its value
    return [f"TYPE(col[{column}])", f"STR(col[{column}])", f"ISBLANK(col[{column}])"]


def test_spark_batches_hold_nested_columns_as_the_probes_build_them(spark):
    # a column of maps, structs, arrays of them and arrays of arrays reaches a batch as the probes' rows of
    # everyday values hold it: a step of a frame made of those values gives on Spark what it gives on pandas
    # over the probes' rows, and what it gives over the frame's own to_pandas where that holds the frame
    pytest.importorskip("pyspark.pandas")
    from pyspark.sql import Row
    from pyspark.sql import types as T

    def spark_input(value):
        """The value as Spark takes it in the rows a frame is made of (arrays as lists, numbers as Python's)."""
        if isinstance(value, Row):
            return tuple(spark_input(v) for v in value)
        if isinstance(value, dict):
            return {spark_input(k): spark_input(v) for k, v in value.items()}
        if isinstance(value, np.ndarray):
            return [spark_input(v) for v in value]
        if isinstance(value, np.generic):
            return value.item()
        return value.to_pydatetime() if isinstance(value, pd.Timestamp) else value
    inner = T.StructType([T.StructField(n, t) for n, t in [
        ("l", T.LongType()), ("d", T.DoubleType()), ("t", T.TimestampType()), ("dt", T.DateType()),
        ("dec", T.DecimalType(5, 1)), ("bin", T.BinaryType()), ("b", T.BooleanType()), ("by", T.ByteType()),
        ("arr", T.ArrayType(T.LongType())), ("st", T.StructType([T.StructField("z", T.StringType())])),
        ("mp", T.MapType(T.StringType(), T.DoubleType()))]])
    kinds = {"m": T.MapType(T.StringType(), T.LongType()), "s": inner, "as": T.ArrayType(inner),
             "am": T.ArrayType(T.MapType(T.LongType(), T.StringType())),
             "aa": T.ArrayType(T.ArrayType(T.LongType())), "ms": T.MapType(T.DateType(), inner),
             "at": T.ArrayType(T.TimestampType()), "ad": T.ArrayType(T.DecimalType(10, 2)),
             "ai": T.ArrayType(T.ShortType())}
    probes = {name: TableCraftC._spark_everyday_values(kind) for name, kind in kinds.items()}
    assert None not in probes.values()
    assert type(probes["s"][0]).__name__ == "Row" and probes["ai"][0].dtype == np.int16
    rows = [tuple(spark_input(probes[name][row]) for name in kinds) for row in range(5)]
    psdf = spark.createDataFrame(rows, T.StructType([T.StructField(n, k) for n, k in kinds.items()])).pandas_api()
    held = pd.DataFrame({name: pd.Series(list(values), dtype=object) for name, values in probes.items()})
    for name in kinds:
        texts = nested_form_texts(name)
        got = spark_column_outcomes(psdf[[name]], texts)
        assert got == pandas_column_outcomes(held[[name]], texts), name
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                own = psdf[[name]].to_pandas()
        except ValueError:  # Spark's own to_pandas of arrays of Rows that hold arrays
            assert name in ("as", "ms"), name
        else:
            assert got == pandas_column_outcomes(own, texts), name
    # a type no value stands for: a map whose keys are arrays
    assert TableCraftC._spark_everyday_values(T.MapType(T.ArrayType(T.LongType()), T.LongType())) is None


def test_spark_batches_hold_structs_and_integer_arrays_as_to_pandas_holds_them(spark):
    # a struct is a Row (its fields as to_pandas converts them: integers of a field with a gap as floats), an
    # array of integers of any width with a missing element an array of floats (NaN in its place), at any depth
    # (in arrays, maps and structs): what a step gives on Spark is what it gives on pandas over to_pandas
    pytest.importorskip("pyspark.pandas")
    from pyspark.sql import types as T
    S = lambda *fields: T.StructType([T.StructField(n, t) for n, t in fields])  # noqa: E731
    kinds = {
        "s": (S(("id", T.LongType()), ("c", T.StringType())), [(1, "x"), None, (None, None)]),
        "ss": (S(("in", S(("n", T.IntegerType()))), ("a", T.ArrayType(T.LongType()))),
               [((1,), [1, None]), None, (None, [2])]),
        "ms": (T.MapType(T.StringType(), S(("n", T.LongType()))), [{"k": (2,)}, None, {"j": None}]),
        "af": (T.ArrayType(S(("n", T.LongType()))), [[(1,), (2,)], None, []]),
        # (to_pandas stacks Rows of a number and a text into an array of texts)
        "ax": (T.ArrayType(S(("n", T.LongType()), ("c", T.StringType()))), [[(1, "x"), (2, "y")], None, []]),
        **{f"a{t.typeName()}": (T.ArrayType(t), [[1, None, 3], None, [4, 5]])
           for t in (T.LongType(), T.IntegerType(), T.ShortType(), T.ByteType())},
        "al": (T.ArrayType(T.LongType()), [[1, 2], None, []]),
        "aa": (T.ArrayType(T.ArrayType(T.IntegerType())), [[[1, None], [2]], None, [[3]]]),
        "ml": (T.MapType(T.StringType(), T.ArrayType(T.LongType())), [{"k": [2, None]}, None, {}]),
    }
    for name, (kind, values) in kinds.items():
        psdf = spark.createDataFrame([(v, i) for i, v in enumerate(values)],
                                     S((name, kind), ("q", T.LongType()))).pandas_api()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pdf = psdf.to_pandas()
        texts = [*nested_form_texts(name), f"CONCAT(STR(col[{name}]), '/', col[q])"]
        assert spark_column_outcomes(psdf, texts) == pandas_column_outcomes(pdf, texts), name


def test_spark_batches_hold_arrays_that_to_pandas_cannot_stack(spark):
    # Spark's own conversion stacks an array's converted elements into one numpy array, which fails where they
    # differ in shape (arrays of arrays of Rows of different lengths, Rows beside a missing element, Rows
    # holding arrays of different lengths): to_pandas refuses such a frame, and so did the pandas UDF a batch
    # came through. A batch holds those arrays' elements one by one (the rest as to_pandas converts it).
    pytest.importorskip("pyspark.pandas")
    from pyspark.sql import Row
    from pyspark.sql import types as T
    S = lambda *fields: T.StructType([T.StructField(n, t) for n, t in fields])  # noqa: E731
    n = S(("n", T.LongType()))
    na = S(("n", T.LongType()), ("a", T.ArrayType(T.LongType())))
    schema = S(("aas", T.ArrayType(T.ArrayType(n))), ("asn", T.ArrayType(na)))
    psdf = spark.createDataFrame([([[(1,)], [(2,), (3,)]], [(1, [1]), None]), (None, None),
                                  ([], [(2, [1, 2]), (3, [])])], schema).pandas_api()
    with pytest.raises(ValueError, match="inhomogeneous"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        psdf.to_pandas()

    def objects(*items):
        out = np.empty(len(items), dtype=object)
        for i, item in enumerate(items):
            out[i] = item
        return out
    held = pd.DataFrame({
        "aas": [objects(np.array([[1]]), np.array([[2], [3]])), None, np.array([], dtype=float)],
        "asn": [objects(Row(n=1.0, a=np.array([1])), None), None,
                objects(Row(n=2.0, a=np.array([1, 2])), Row(n=3.0, a=np.array([], dtype=np.int64)))]})
    for name in ("aas", "asn"):
        texts = nested_form_texts(name)
        assert spark_column_outcomes(psdf[[name]], texts) == pandas_column_outcomes(held[[name]], texts), name


WHEN = datetime.datetime(2020, 1, 2, 3, 4, 5)


def nested_frame(spark, kind, values):
    """A Spark frame of the column c of `kind` holding `values` beside q (0, 1, ...), its pandas-on-Spark frame,
    and that frame's to_pandas (None where to_pandas refuses it: Rows beside a missing element, which numpy does
    not stack)."""
    pytest.importorskip("pyspark.pandas")
    frame = spark.createDataFrame([(v, i) for i, v in enumerate(values)], f"c {kind}, q long")
    psdf = frame.pandas_api()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return frame, psdf, psdf.to_pandas()
    except ValueError:
        return frame, psdf, None


@pytest.mark.parametrize("kind, values", [
    ("array<decimal(10,2)>", [[decimal.Decimal("1.50"), None], None, [decimal.Decimal("-3.25")]]),
    ("array<array<decimal(5,1)>>", [[[decimal.Decimal("1.5")], None], None, [[]]]),
    ("array<timestamp_ntz>", [[WHEN, None], None, []]),
    ("map<struct<k: bigint>, string>", [{(1,): "a"}, None, {}]),
    ("map<struct<k: bigint, s: struct<z: string>>, bigint>", [{(1, ("q",)): 3}, None, {(None, None): None}]),
    # (no everyday value stands for an interval: the schema tells the type all the same)
    ("map<string, interval day to second>", [{"a": datetime.timedelta(days=1)}, None, {}]),
])
def test_spark_results_a_nested_column_hands_through_take_its_type(spark, kind, values):
    # a result that hands through a column's own arrays or maps takes that column's Spark type, not the one
    # pandas on Spark reads from the values (decimals at another scale, times in a zone, a struct of a map's
    # keys, which holds {} as Row() and refuses Rows as keys): what it gives is what pandas gives over to_pandas,
    # with no job at build
    frame, psdf, pdf = nested_frame(spark, kind, values)
    for text in ["col[c]", "IF(col[q] > 0, col[c], None)"]:
        with spark_jobs_started(spark) as jobs:
            built = run_formula(psdf, formula_step(text))
        assert jobs == [], text
        assert built.spark.frame().schema["x"].dataType == frame.schema["c"].dataType, text
        # (the values' own forms: a Decimal's scale, a Row or a dict)
        want = repr(run_formula(pdf.copy(), formula_step(text))["x"].tolist())
        assert batch_outcome(lambda: pd.Series([repr(built[["x"]].to_pandas()["x"].tolist())])) == (
            "values", [want]), text


BEYOND_FLOATS = 2 ** 60 + 1  # (an integer no float holds)


def held_plain(value):
    """A value as to_pandas holds it (Rows, stacked numpy arrays, numpy's scalars) as plain Python values."""
    if isinstance(value, (tuple, list, np.ndarray)):
        return tuple(held_plain(v) for v in value)
    if isinstance(value, dict):
        return {held_plain(k): held_plain(v) for k, v in value.items()}
    if isinstance(value, np.generic):
        value = value.item()
    return None if missing(value) else value


def through_floats(value):
    """A value of Spark with each integer as a float holds it (a Row's integers to_pandas stacks as floats)."""
    if isinstance(value, list):
        return [through_floats(v) for v in value]
    if isinstance(value, tuple):  # (a Row compares as the tuple of its fields)
        return tuple(map(through_floats, value))
    if isinstance(value, dict):
        return {k: through_floats(v) for k, v in value.items()}
    return int(float(value)) if isinstance(value, int) and not isinstance(value, bool) else value


@pytest.mark.parametrize("kind, values, floats", [
    # a text "1" beside numbers stays a text, an integer beside texts exact (stacked as its digits)
    ("array<struct<n: bigint, c: string>>", [[(1, "x"), (2, "1")], None, [], [(BEYOND_FLOATS, "1")]], False),
    # missing elements, fields and arrays (to_pandas refuses such a frame: a batch holds the elements one by one,
    # its arrays that numpy stacks stacked)
    ("array<struct<n: bigint, c: string>>", [[(1, "x"), (2, "1")], None, [None, (None, None)], [(3, None)]], False),
    # flags beside texts ("True", "1"), beside integers (0 and 1) and with a gap, integers with a gap (floats)
    ("array<struct<b: boolean, c: string>>", [[(True, "x"), (None, "True")], None, [(False, "1")]], False),
    ("array<struct<b: boolean, n: bigint>>", [[(True, 1), (False, 2)], None, [(None, None)]], False),
    ("array<struct<n: int, m: bigint>>", [[(1, 2), (None, 4)], None, [(7, 3)]], False),
    # bytes beside texts (as texts), beside integers and flags (as numpy's bytes); decimals beside texts,
    # integers and floats
    ("array<struct<y: binary, c: string>>", [[(b"ab", "x"), (None, "q")], None, [(b"1", "2")]], False),
    ("array<struct<y: binary, n: bigint, b: boolean>>", [[(b"ab", BEYOND_FLOATS, True), (b"", 2, False)], None],
     False),
    ("array<struct<d: decimal(10,2), c: string>>", [[(decimal.Decimal("1.50"), "a"), (None, None)], None], False),
    ("array<struct<d: decimal(10,2), n: bigint, f: double>>", [[(decimal.Decimal("-0.05"), 1, 0.1)], None], False),
    # at any depth: in a map's values, in arrays, in structs, arrays inside the stacked structs
    ("map<string, array<struct<n: bigint, c: string>>>", [{"k": [(1, "x"), (2, "y")]}, None, {"j": None}], False),
    ("array<array<struct<n: bigint, c: string>>>", [[[(1, "x")], None, []], None, [[(3, "3")]]], False),
    ("struct<s: struct<a: array<struct<n: bigint, c: string>>>, z: bigint>",
     [(([(BEYOND_FLOATS, "x")],), 3), None, ((None,), None)], False),
    ("array<struct<a: array<bigint>, c: array<string>>>", [[([1, 2], ["1", None])], None], False),
    ("array<struct<t: timestamp, n: bigint, c: string>>", [[(WHEN, 1, "a"), (None, None, None)], None], False),
    # integers to_pandas stacks as floats (beside floats, or a gap in their field): as those floats hold them
    # (the frame is one batch: the session's one partition)
    ("array<struct<n: bigint, f: double>>", [[(1, 1.5), (BEYOND_FLOATS, 2.0)], None, [(None, 3.0)]], True),
    ("array<struct<n: bigint>>", [[(1,), (None,)], None, [(BEYOND_FLOATS,)]], True),
])
def test_spark_results_handing_through_arrays_of_structs_write_them_back_as_structs(spark, kind, values, floats):
    # to_pandas stacks an array's Rows into one numpy array of their fields in one dtype (texts where texts meet
    # numbers, floats where integers meet floats, bytes where bytes meet numbers); a result handing such arrays
    # through was refused when written back to Spark, or its flags beside texts: each struct comes back in the
    # column's type, its fields in theirs, and to_pandas of the result holds what pandas gives over to_pandas
    frame, psdf, pdf = nested_frame(spark, kind, values)
    for text, spark_own in [("col[c]", "c"), ("IF(col[q] > 0, col[c], None)", "if(q > 0, c, null)"),
                            ("IFNA(col[c], None)", "c")]:
        built = run_formula(psdf, formula_step(text))
        assert built.spark.frame().schema["x"].dataType == frame.schema["c"].dataType, text
        want = [r.x for r in frame.selectExpr(f"{spark_own} AS x").collect()]
        got = [r.x for r in built.spark.frame().select("x").collect()]
        assert got == (through_floats(want) if floats else want), text
        if pdf is not None:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                on_pandas = run_formula(pdf.copy(), formula_step(text))["x"].tolist()
                assert held_plain(built[["x"]].to_pandas()["x"].tolist()) == held_plain(on_pandas), text


@pytest.mark.parametrize("kind, values", [
    # the largest bigint stacked beside a float, and as a float's text beside texts where its field has a gap
    ("array<struct<n: bigint, f: double>>", [[(2 ** 63 - 1, 1.5)], None]),
    ("array<struct<n: bigint, c: string>>", [[(2 ** 63 - 1, "x")], None, [(None, "y")]]),
    # in an array or a struct beside a gap of its own (in the row, or in another row of the batch)
    ("array<bigint>", [[2 ** 63 - 1, None], None]),
    ("array<bigint>", [[2 ** 63 - 1], [None], None]),
    ("struct<n: bigint, c: string>", [(2 ** 63 - 1, "x"), (None, "y"), None]),
])
def test_spark_results_handing_through_integers_held_as_floats_beyond_their_type_are_refused(spark, kind, values):
    # to_pandas holds 2**63 - 1 as the float 2**63 where its integers are floats, which no bigint holds: the batch
    # is refused with a TypeError naming the type (a stacked struct's reached the step as Arrow's OverflowError of
    # the int it was read back as; an array's or a struct's was written as -2**63, Arrow's unsafe cast)
    _, psdf, pdf = nested_frame(spark, kind, values)
    held = pdf["c"][0]
    assert "9.223372036854776e+18" in repr(held_plain(held))
    built = run_formula(psdf, formula_step("col[c]"))
    with pytest.raises(Exception) as caught:
        built.spark.frame().select("x").collect()
    error, text = raised(caught.value)
    assert error is TypeError and "bigint" in text and "cannot hold" in text, text


@pytest.mark.parametrize("text, spark_own", [
    # the probes' rows refused (INT of an everyday text), the frame's taken
    ("IF(INT(col[d]) > 0, col[s], col[s2])", "if(int(d) > 0, s, s2)"),
    ("IF(INT(col[d]) > 0, col[m], col[m2])", "if(int(d) > 0, m, m2)"),
    # structs of other nullability, maps of integers of two widths: the type that holds both
    ("IF(INT(col[d]) > 0, col[sn], IFNA(col[s], None))", "if(int(d) > 0, sn, s)"),
    ("IF(INT(col[d]) > 0, col[m32], col[m])", "if(int(d) > 0, m32, m)"),
    # a column of missing values alone beside one of structs or maps, whose rows no probe stands for
    ("IFNA(col[nul], col[s])", "coalesce(nul, s)"), ("IFNA(col[m], col[nul])", "coalesce(m, nul)"),
    ("IF(col[q] > 0, col[nul], col[m])", "if(q > 0, nul, m)"),
    # a branch no probe's row takes (a struct whose field is missing, integers beyond a narrower map's), a
    # struct the probes' rows read back as an array of its fields
    ("IF(col[q] > 5000, col[s], col[sn])", "if(q > 5000, s, sn)"), ("IF(col[q] > 5000, col[m], col[m32])",
                                                                     "if(q > 5000, m, m32)"),
    ("IF(INT(col[d]) > 0, col[s1], col[s1b])", "if(int(d) > 0, s1, s1b)"),
    ("IFNA(IF(INT(col[d]) > 0, col[s1], None), col[s1b])", "coalesce(if(int(d) > 0, s1, null), s1b)"),
])
def test_spark_structs_and_maps_handed_through_take_their_type_from_the_schema(spark, text, spark_own):
    # a result of structs or maps the formula hands through from the frame's columns read the frame's first
    # rows at build (one job) where the probes' rows told nothing (refused, or a column no everyday value
    # stands for), and took the probes' type where they told one (a branch alone, whose type holds no value of
    # the other; a struct read back as an array): the schema tells the type Spark's own choice between the
    # columns takes, with no job, and the values are pandas' over to_pandas
    pytest.importorskip("pyspark.pandas")
    schema = ("q bigint, d string, s struct<a: bigint, b: string>, s2 struct<a: bigint, b: string>, "
              "sn struct<a: bigint not null, b: string>, m map<string,bigint>, m2 map<string,bigint>, "
              "m32 map<string,int>, nul void, s1 struct<a: bigint>, s1b struct<a: bigint>")
    rows = [(1, "1", (1, "x"), (2, "y"), (3, "z"), {"k": 1}, {"j": 2}, {"i": 3}, None, (1,), (2,)),
            (-1, "-2", (None, "v"), None, (4, None), None, {}, {"h": 4}, None, (None,), None),
            (2, "3", None, (5, None), (6, "w"), {}, None, None, None, None, (3,)),
            (6000, "4", (None, "u"), (8, None), (7, "z"), {"k": 2 ** 40}, {"j": None}, {"g": 5}, None, (4,), (5,))]
    frame = spark.createDataFrame(rows, schema)
    psdf = frame.pandas_api()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pdf = psdf.to_pandas()
    with spark_jobs_started(spark) as jobs:
        built = run_formula(psdf, formula_step(text))
    assert jobs == []
    assert built.spark.frame().schema["x"].dataType == frame.selectExpr(f"{spark_own} AS x").schema["x"].dataType
    # (a Row's fields compared as numbers: to_pandas of the result takes a struct's integers for floats where a
    # row of the result, not of the column read, holds a gap in them)
    want = run_formula(pdf.copy(), formula_step(text))["x"]
    assert batch_outcome(lambda: built[["x"]].to_pandas()["x"]) == ("values", plain_values(want.tolist()))


BRANCH_KINDS = [  # (name, Spark type, values of its two rows)
    ("m", "map<string,bigint>", [{"k": 1}, {"j": 2}]), ("m2", "map<string,bigint>", [None, {"i": 3}]),
    ("s", "struct<a: bigint>", [(1,), (3,)]), ("s2", "struct<a: bigint>", [(2,), None]),
    ("sn", "struct<a: bigint not null>", [(5,), (6,)]), ("sb", "struct<b: bigint>", [(7,), (8,)]),
    ("ai", "array<bigint>", [[1, 2], [3]]), ("ai2", "array<bigint>", [[7], [8, 9]]),
    ("a32", "array<int>", [[4], [5]]), ("ad", "array<double>", [[1.5], [2.5]]), ("at", "array<string>", [["a"], ["b", "c"]]),
    ("p", "bigint", [5, 6]), ("t", "string", ["z", "y"]),
    ("m32", "map<string,int>", [{"k": 3}, {"j": 4}]), ("mi", "map<bigint,bigint>", [{1: 1}, {2: 2}]),
    ("md", "map<string,double>", [{"k": 1.5}, {"j": 2.5}]), ("s32", "struct<a: int>", [(4,), (5,)]),
    ("sd", "struct<a: double>", [(1.5,), (2.5,)]), ("sl", "array<struct<a: bigint>>", [[(1,)], [(2,), (3,)]]),
    ("as32", "array<struct<a: int>>", [[(4,)], [(5,)]]), ("ast", "array<struct<a: string>>", [[("x",)], [("y",)]]),
    ("sa32", "struct<a: array<int>>", [([1],), ([2],)]), ("sa", "struct<a: array<bigint>>", [([3],), ([4],)]),
    ("ats", "array<timestamp>", [[WHEN], [WHEN]]), ("atn", "array<timestamp_ntz>", [[WHEN], []]),
    ("adt", "array<date>", [[WHEN.date()], None]), ("ade", "array<decimal(10,2)>", [[decimal.Decimal("1.50")], []]),
    ("ade1", "array<decimal(5,1)>", [[decimal.Decimal("2.5")], None]),
    ("bin", "binary", [b"ab", b"c"]), ("nul", "void", [None, None]), ("f", "double", [1.5, 2.0]),
    ("dt", "date", [WHEN.date(), None]), ("dc", "decimal(10,2)", [decimal.Decimal("1.25"), decimal.Decimal("2.50")]),
]


@pytest.mark.parametrize("text, refused", [
    # a choice whose operands no one Spark type holds: refused at build, naming the function and both types
    ("IF(col[q] > 0, col[m], col[s])", "IF gives values of map<string,bigint> in some rows and of struct<a:bigint>"),
    ("IF(col[q] > 0, col[ai], col[at])", "IF gives values of array<bigint> in some rows and of array<string>"),
    ("IFNA(col[ai], col[at])", "IFNA gives values of array<bigint> in some rows and of array<string>"),
    ("IF(col[q] > 0, col[ai], col[p])", "IF gives values of array<bigint> in some rows and of bigint"),
    ("IF(col[q] > 0, col[m], 'none')", "IF gives values of map<string,bigint> in some rows and of string"),
    ("IF(col[q] > 0, col[s], UPPER(col[t]))", "IF gives values of struct<a:bigint> in some rows and of string"),
    ("IF(col[q] > 0, col[ai], col[ad])", "IF gives values of array<bigint> in some rows and of array<double>"),
    ("IF(col[q] > 0, col[a32], col[ai])", "IF gives values of array<int> in some rows and of array<bigint>"),
    ("IF(col[q] > 0, col[s], col[sb])", "IF gives values of struct<a:bigint> in some rows and of struct<b:bigint>"),
    ("IF(col[q] < 0, 1, IF(col[q] > 0, IFNA(col[ai], None), col[t]))",
     "IF gives values of array<bigint> in some rows and of string"),
    # operands one Spark type holds: the values pandas gives over to_pandas
    ("IF(col[q] > 0, col[s], col[s2])", None), ("IF(col[q] > 0, col[ai], None)", None),
    ("IF(col[q] > 0, None, col[m])", None), ("IFNA(col[m2], col[m])", None),
    ("IF(col[q] > 0, col[s], col[sn])", None), ("IF(col[q] > 0, col[sn], col[s])", None),
    ("IF(col[q] > 0, col[ai], col[ai2])", None), ("IF(col[q] > 0, IFNA(col[s2], col[sn]), col[s])", None),
    ("IF(ISBLANK(col[m2]), col[p], col[q])", None),
    # maps of other keys or values, arrays of structs that differ inside, decimals of another scale, dates
    # beside times, bytes beside texts (a column of binary takes a text for its bytes)
    ("IF(col[q] > 0, col[m], col[mi])", "IF gives values of map<string,bigint> in some rows and of map<bigint,bigint>"),
    ("IFNA(col[m], col[md])", "IFNA gives values of map<string,bigint> in some rows and of map<string,double>"),
    ("IF(col[q] > 0, col[s], col[sd])", "IF gives values of struct<a:bigint> in some rows and of struct<a:double>"),
    ("IF(col[q] > 0, col[sl], col[ast])",
     "IF gives values of array<struct<a:bigint>> in some rows and of array<struct<a:string>>"),
    ("IF(col[q] > 0, col[sa32], col[sa])",
     "IF gives values of struct<a:array<int>> in some rows and of struct<a:array<bigint>>"),
    ("IF(col[q] > 0, col[ade], col[ade1])",
     "IF gives values of array<decimal(10,2)> in some rows and of array<decimal(5,1)>"),
    ("IF(col[q] > 0, col[ats], col[adt])", "IF gives values of array<timestamp> in some rows and of array<date>"),
    ("IF(col[q] > 0, col[bin], col[t])", "IF gives values of binary in some rows and of string"),
    ("IF(col[q] > 0, col[bin], CONCAT(col[t], 'x'))", "IF gives values of binary in some rows and of string"),
    # constants of every kind and values of arithmetic, N and ISERR beside a nested column
    ("IF(col[q] > 0, col[ai], 1)", "IF gives values of array<bigint> in some rows and of bigint"),
    ("IF(col[q] > 0, col[s], 2.5)", "IF gives values of struct<a:bigint> in some rows and of double"),
    ("IF(col[q] > 0, False, col[m])", "IF gives values of boolean in some rows and of map<string,bigint>"),
    ("IF(col[q] > 0, col[ai], col[p] * 2)", "IF gives values of array<bigint> in some rows and of bigint"),
    ("IF(col[q] > 0, col[ai], -col[p])", "IF gives values of array<bigint> in some rows and of bigint"),
    ("IF(col[q] > 0, col[ai], col[p] / 2)", "IF gives values of array<bigint> in some rows and of double"),
    ("IF(col[q] > 0, col[m], N(col[f]))", "IF gives values of map<string,bigint> in some rows and of double"),
    ("IF(col[q] > 0, col[m], ISERR(col[p]))", "IF gives values of map<string,bigint> in some rows and of boolean"),
    # each row's position (CREATE_INDICES: integers) and the constants of the step, by the type of the value
    # the batches' form gives (TODAY's a date)
    ("IF(col[q] > 0, CREATE_INDICES(), col[ai])", "IF gives values of bigint in some rows and of array<bigint>"),
    ("IFNA(col[s], CREATE_INDICES() * 2)", "IFNA gives values of struct<a:bigint> in some rows and of bigint"),
    ("IF(col[q] > 0, TODAY(), col[ai])", "IF gives values of date in some rows and of array<bigint>"),
    # dates or times beside texts, numbers or decimals: a column of dates takes a decimal for a moment, and
    # refuses a text or a number when the batches run
    ("IF(col[q] > 0, TODAY(), col[t])", "IF gives values of date in some rows and of string"),
    ("IF(col[q] > 0, col[t], NOW())", "IF gives values of string in some rows and of timestamp"),
    ("IF(col[q] > 0, col[dt], 'none')", "IF gives values of date in some rows and of string"),
    ("IFNA(col[dt], col[p])", "IFNA gives values of date in some rows and of bigint"),
    ("IF(col[q] > 0, TODAY(), col[dc])", "IF gives values of date in some rows and of decimal(10,2)"),
    ("IF(col[q] > 0, TODAY(), col[dt])", None), ("CONCAT(STR(IF(col[q] > 0, TODAY(), col[t])), '/')", None),
    # IFNA of a value never missing (a constant of the step, a constant of the formula) never takes its stand-in
    ("IFNA(TODAY(), col[t])", None), ("IFNA(2.5, col[dc])", None), ("IFNA('a', col[dt])", None),
    ("IFNA(None, col[t])", None),
    # decimals beside fractions or flags: the host gives floats and bools beside its Decimals, which a
    # column of decimals refuses (when the batches ran), whatever the decimals' own function
    ("IF(col[q] > 0, col[dc], 1.5)", "IF gives values of decimal(10,2) in some rows and of double"),
    ("IFNA(col[dc], True)", "IFNA gives values of decimal(10,2) in some rows and of boolean"),
    ("IF(col[q] > 0, col[f], col[dc])", "IF gives values of double in some rows and of decimal(10,2)"),
    ("IF(col[q] > 0, ROUND(col[dc], 1), col[f] / 2)", "IF gives values of decimal(10,1) in some rows and of double"),
    ("IFNA(ABS(col[dc]), col[q] > 0)", "IFNA gives values of decimal(10,2) in some rows and of boolean"),
    # (integers beside them, a function's of integers whose catalogue type tells floats too, a column of
    # decimals holds)
    ("STR(IF(col[q] > 0, col[dc], 1.5))", None), ("IF(col[q] > 0, col[dc], 2)", None),
    ("IF(col[q] > 0, col[dc], ABS(col[p]))", None),
    # one choice inside another inside a third, the innermost refused
    ("IF(col[q] > 0, 1, IFNA(IF(col[q] < 0, col[m], None), col[ai]))",
     "IFNA gives values of map<string,bigint> in some rows and of array<bigint>"),
    ("IF(col[q] > 0, col[m], IFNA(col[nul], col[s]))",
     "IF gives values of map<string,bigint> in some rows and of struct<a:bigint>"),
    # a choice whose values another function or a comparison takes: that one's values are the column's
    ("STR(IF(col[q] > 0, col[m], col[s]))", None), ("TYPE(IF(col[q] > 0, col[ai], col[at]))", None),
    ("ISBLANK(IFNA(col[ai], col[p]))", None), ("IF(IF(col[q] > 0, col[m], col[s]) == col[m], 1, 2)", None),
    ("IF(ISBLANK(IF(col[q] > 0, col[ai], 'none')), col[p], col[q])", None),
    ("CONCAT(STR(IF(col[q] > 0, col[bin], col[t])), '/', col[t])", None),
    # integers a map or struct holds as Python's ints whatever their width, times with or without their zone
    ("IF(col[q] > 0, col[m], col[m32])", None), ("IFNA(col[s32], col[s])", None),
    ("IF(col[q] > 0, col[as32], col[sl])", None), ("IF(col[q] > 0, col[ats], col[atn])", None),
    # numpy's functions and arithmetic of arrays give arrays; a column of missing values alone holds none
    ("IF(col[q] > 0, col[ai], ABS(col[ai]))", None), ("IF(col[q] > 0, col[ai], col[ai] * 2)", None),
    ("IF(col[q] > 0, col[ai], N(col[ai]))", None), ("IF(col[q] > 0, col[bin], None)", None),
    ("IF(col[q] > 0, col[ai], col[nul])", None), ("IFNA(col[nul], col[s])", None),
])
def test_spark_choices_between_nested_types_no_column_holds_are_refused_at_build(spark, text, refused):
    # IF of a map in one branch and a struct in the other gave pyarrow's "cannot mix list and non-list" at build,
    # arrays of integers beside arrays of fractions cut the fractions, structs of other nullability came back
    # as arrays: no Spark type holds both, so the step cannot keep pandas' meaning
    pytest.importorskip("pyspark.pandas")
    from pyspark.sql import types as T
    schema = T._parse_datatype_string(", ".join(["q bigint", *(f"{n} {k}" for n, k, _ in BRANCH_KINDS)]))
    # (an array whose elements cannot be missing, which the type's text has no form for)
    schema["ai2"].dataType = T.ArrayType(T.LongType(), containsNull=False)
    rows = [(q, *(values[i] for _, _, values in BRANCH_KINDS)) for i, q in enumerate([1, -1])]
    psdf = spark.createDataFrame(rows, schema).pandas_api()
    with spark_jobs_started(spark) as jobs:
        if refused:
            with pytest.raises(TypeError, match="^" + re.escape(refused) + " in others, which one Spark column "
                                                                           "cannot hold$"):
                run_formula(psdf, formula_step(text))
        else:
            run_formula(psdf, formula_step(text))
    # (no everyday value stands for a column of missing values alone: the schema tells what the choice hands through)
    assert jobs == [], text
    if refused:
        # (as the step's other refusals reach the user: unchanged through the step runner)
        with pytest.raises(TypeError, match="^" + re.escape(refused)), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            TableCraftC().run_step(psdf, formula_step(text))
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pdf = psdf.to_pandas()
        got = spark_column_outcomes(psdf, [text])
        assert got == pandas_column_outcomes(pdf, [text]) and got[0][0] == "values", text
        # pandas and Dask give their values of the same formula
        dask = pytest.importorskip("dask")
        import dask.dataframe as dd
        with dask.config.set({"dataframe.convert-string": False}):
            ddf = dd.from_pandas(pdf, npartitions=2, sort=False)
            on_dask = batch_outcome(lambda: run_formula(ddf, formula_step(text))["x"].compute(scheduler="sync"))
        assert on_dask == got[0], text


@pytest.mark.parametrize("text, spark_own", [
    ("col[dl]", "dl"), ("IF(col[q] > 0, col[dl], col[de4])", "if(q > 0, dl, de4)"),
    ("IF(col[q] > 0, col[de4], col[dl])", "if(q > 0, de4, dl)"), ("IFNA(col[dl], col[de4])", "coalesce(dl, de4)"),
    # beside an integer constant (an int's digits, a bigint's) or an integer column, and where the first rows
    # probed take the integer
    ("IF(col[q] > 0, col[dl], 1)", "if(q > 0, dl, 1)"), ("IF(col[q] < 0, col[de4], 7)", "if(q < 0, de4, 7)"),
    ("IFNA(col[de4], 10000000000)", "coalesce(de4, 10000000000)"), ("IF(col[q] > 0, col[de4], col[q])", "if(q > 0, de4, q)"),
    # arithmetic of decimals and integers: the digits the exact result needs (an integer constant's own
    # digits alone), a quotient's scale at least 6, beyond 38 digits the scale cut
    ("col[dl] * 2", "dl * 2"), ("IF(col[q] > 0, col[dl], 1) * 2", "if(q > 0, dl, 1) * 2"),
    ("col[de4] * col[q]", "de4 * q"), ("-col[de4] * -3", "-de4 * -3"),
    ("col[dh] * 2", "dh * 2"), ("col[dh] + col[de4]", "dh + de4"),
])
def test_spark_decimals_a_formula_hands_through_take_the_type_spark_gives_them(spark, text, spark_own):
    # pandas on Spark reads decimals back as of scale 18: a number of more than 20 whole digits was refused when
    # the batches ran, and a choice between two decimal types, or beside an integer, and arithmetic of them took
    # neither; the type Spark's own expression of them gives holds each value pandas gives exactly
    sdf = decimal_frame(spark)
    assert decimal_result_type(sdf, text) == sdf.selectExpr(f"{spark_own} AS x").schema["x"].dataType


@pytest.mark.parametrize("text, held", [
    ("col[de4] / 16", "decimal(38,32)"), ("col[de4] / 4 - 1", "decimal(38,31)"),
    ("col[de4] / col[de4]", "decimal(38,28)"),
])
def test_spark_quotients_of_decimals_keep_the_whole_digits_spark_gives_them_and_the_scale_the_host_computes(
        spark, text, held):
    # a quotient the host computes has up to 28 digits of any scale: Spark's own type of it (0.0001 / 16 in
    # decimal(13,7)) cuts 0.00000625, which the batches refused; its whole digits are Spark's, its scale the
    # rest of 38 digits
    sdf = decimal_frame(spark)
    assert decimal_result_type(sdf, text).simpleString() == held


@pytest.mark.parametrize("text, held", [
    # (an int constant beside decimals: Spark's decimal(10,0))
    ("IF(col[q] > 0, col[d], IF(col[q] < 0, 7, col[d38]))", "decimal(38,28)"),
    ("IF(col[q] > 0, col[d], col[d38])", "decimal(38,30)"), ("IFNA(col[d38], col[d])", "decimal(38,30)"),
])
def test_spark_choices_of_decimals_beyond_38_digits_keep_their_whole_digits(spark, text, held):
    # Spark's own choice between decimal(10,2) and decimal(38,38) is decimal(38,38), which holds no number of
    # one or more: the batches refused 1.25 and 7, which pandas gives; the whole digits kept, the scale the rest
    pytest.importorskip("pyspark.pandas")
    rows = [(1, decimal.Decimal("1.25"), None), (-1, decimal.Decimal("-2.50"), None),
            (0, decimal.Decimal("12345678.99"), decimal.Decimal("0.5"))]
    sdf = spark.createDataFrame(rows, "q bigint, d decimal(10,2), d38 decimal(38,38)")
    assert decimal_result_type(sdf, text).simpleString() == held


def decimal_frame(spark):
    """Decimals of 28 whole digits, of 4 decimals and of 38 digits beside integers, as Spark holds them."""
    pytest.importorskip("pyspark.pandas")
    rows = [(1, decimal.Decimal("1234567890123456789012345678.12"), decimal.Decimal("0.0001"),
             decimal.Decimal("1234567890123456789012345.5")),
            (-1, decimal.Decimal("1.25"), decimal.Decimal("123456.1234"), decimal.Decimal("2.5")),
            (-2, None, decimal.Decimal("0.0001"), decimal.Decimal("-3"))]
    return spark.createDataFrame(rows, "q bigint, dl decimal(30,2), de4 decimal(10,4), dh decimal(38,10)")


def decimal_result_type(sdf, text):
    """The Spark type of the formula's column, after checking that its values are pandas' own (not a refusal)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        built = run_formula(sdf.pandas_api(), formula_step(text))[["x"]]
        pdf = sdf.pandas_api().to_pandas()
    got = spark_column_outcomes(sdf.pandas_api(), [text])
    assert got == pandas_column_outcomes(pdf, [text]) and got[0][0] == "values", (text, got)
    return built.spark.schema()["x"].dataType


def decimal_function_frame(spark):
    """Decimals of 22 whole digits, of 4 decimals, of 38 decimals and of 38 digits beside integers, no row
    missing (the functions refuse a missing number)."""
    pytest.importorskip("pyspark.pandas")
    D = decimal.Decimal
    rows = [(1, 3, D("1234567890123456789012.34"), D("0.0001"), D("0.12345678901234567890123456789012345678"),
             D("1234567890123456789012345.5")),
            (-1, -2, D("1.25"), D("123456.1234"), D("-0.5"), D("2.5")),
            (-2, 0, D("-7.50"), D("-0.0001"), D("0.00000000000000000000000000000000000001"), D("-3"))]
    return spark.createDataFrame(rows, "q bigint, i int, dl decimal(30,2), de4 decimal(10,4), d38 decimal(38,38), "
                                       "dh decimal(38,10)")


@pytest.mark.parametrize("text, spark_own", [
    # ABS and NEGATIVE keep the decimal's type; ROUND takes Spark's round's (the smaller of its places and the
    # decimal's, a whole digit for the carry; to tens and more the digits of its whole part or of the ten)
    ("ABS(col[dl])", "abs(dl)"), ("ABS(col[d38])", "abs(d38)"), ("NEGATIVE(col[dl])", "-dl"),
    ("ROUND(col[dl], 1)", "round(dl, 1)"), ("ROUND(col[dl], 3)", "round(dl, 3)"), ("ROUND(col[dl], 0)", "round(dl, 0)"),
    ("ROUND(col[dl], -2)", "round(dl, -2)"), ("ROUND(col[de4], 2)", "round(de4, 2)"),
    ("ROUND(col[d38], 20)", "round(d38, 20)"), ("ROUND(col[de4], -8)", "round(de4, -8)"),
    # a remainder (the operator or MOD) has the larger scale and the fewer whole digits of the two
    ("col[dl] % 7", "dl % 7"), ("MOD(col[dl], col[de4])", "dl % de4"), ("-col[dl] % col[q]", "-dl % q"),
    ("MOD(col[dh], 7)", "dh % 7"), ("col[d38] % col[de4]", "d38 % de4"),
    # the functions of arithmetic take their operators' types, a power by an integer constant the type of
    # that many factors
    ("SUM(col[dl], col[de4], 1)", "dl + de4 + 1"), ("SUM(col[dl])", "dl"), ("PRODUCT(col[dl], 2)", "dl * 2"),
    ("SUBTRACT(col[dl], col[q])", "dl - q"), ("MULTIPLY(col[de4], col[i])", "de4 * i"), ("SQUARE(col[de4])", "de4 * de4"),
    ("POWER(col[de4], 3)", "de4 * de4 * de4"), ("col[dl] ** 1", "dl"), ("col[de4] ** 2", "de4 * de4"),
    ("REPLACE_EMPTY_NUM(col[dl], 0)", "coalesce(dl, 0)"),
])
def test_spark_functions_of_decimals_take_the_type_spark_gives_them(spark, text, spark_own):
    # ROUND, ABS, MOD, POWER and the rest took decimal(38,18) from the probes: a number of more than 20 whole
    # digits, or of more than 18 decimals, was refused when the batches ran, where pandas gives it
    sdf = decimal_function_frame(spark)
    assert decimal_result_type(sdf, text) == sdf.selectExpr(f"{spark_own} AS x").schema["x"].dataType


@pytest.mark.parametrize("text, held", [
    # an integral quotient: the whole digits of Spark's quotient, no scale (Spark's div gives a bigint, which
    # holds no quotient beyond 2**63, and the host gives Decimals)
    ("col[dl] // 7", "decimal(28,0)"), ("QUOTIENT(col[dl], col[de4])", "decimal(32,0)"), ("7 // col[de4]", "decimal(5,0)"),
    # a power by a negative integer constant: 1 over that many factors, the whole digits Spark's quotient
    # gives and the rest of 38 digits its scale; by 0 the digit 1 (Spark's power gives doubles)
    ("col[de4] ** -1", "decimal(38,33)"), ("POWER(col[dl], 0)", "decimal(1,0)"),
    # digits of a column (Spark's round takes a constant alone): the decimal's scale and a whole digit more
    ("ROUND(col[dl], col[i])", "decimal(31,2)"), ("ROUND(col[de4], col[q])", "decimal(11,4)"),
])
def test_spark_functions_of_decimals_spark_gives_no_decimal_of_take_the_type_that_holds_pandas_values(
        spark, text, held):
    sdf = decimal_function_frame(spark)
    assert decimal_result_type(sdf, text).simpleString() == held


@pytest.mark.parametrize("text, values", [
    ("ROUND(col[dl], 1)", ["1234567890123456789012.3", "1.2", "-7.5"]),
    ("PRODUCT(col[dl], 2)", ["2469135780246913578024.68", "2.50", "-15.00"]),
    ("col[dl] // 7", ["176366841446208112716", "0", "-1"]),
    ("ABS(col[d38])", ["0.1234567890123456789012345679", "0.5", "1E-38"]),
])
def test_spark_functions_of_decimals_give_back_the_numbers_pandas_gives(spark, text, values):
    # in decimal(38,18) the 22 whole digits were refused, or wrapped past the 20 it holds (PRODUCT gave
    # 87159211800344333781.06 for 2469135780246913578024.68), and 1E-38 cut
    sdf = decimal_function_frame(spark)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = run_formula(sdf.pandas_api(), formula_step(text))[["x"]].to_pandas()["x"].tolist()
    assert got == [decimal.Decimal(v) for v in values]


@pytest.mark.parametrize("text, held", [
    # the functions of integers that give pandas integers (ABS, SUM, MOD...) beside decimals: the digits of a
    # bigint, not decimal(38,18) of a double's catalogue type, which refused the 22 whole digits of col[dl]
    ("IF(col[q] > 0, col[dl], ABS(col[i]))", "decimal(30,2)"), ("IFNA(col[dl], NEGATIVE(col[q]))", "decimal(30,2)"),
    ("ABS(col[i]) + col[dl]", "decimal(31,2)"), ("col[dl] - SUM(col[i], col[q], 2)", "decimal(31,2)"),
    ("IF(col[q] > 0, MOD(col[i], 2), ROUND(col[dl], 1))", "decimal(30,1)"),
])
def test_spark_decimals_beside_integer_functions_of_integers_take_a_bigints_digits(spark, text, held):
    sdf = decimal_function_frame(spark)
    assert decimal_result_type(sdf, text).simpleString() == held


@pytest.mark.parametrize("text, spark_own", [
    ("ROUND(col[dz], -38)", "round(dz, -38)"), ("ROUND(col[dz], -40)", "round(dz, -40)"),
    ("ROUND(col[dz] * 2, -45)", "round(dz * 2, -45)"),
])
def test_spark_decimals_rounded_to_zero_past_38_places_are_held(spark, text, spark_own):
    # the rounding gives Decimal('0E+40'), which Spark reads as a decimal of 41 digits: reading a type of the
    # probes' values refused the step when it was built, where Spark's own round gives decimal(38,0)
    pytest.importorskip("pyspark.pandas")
    sdf = spark.createDataFrame([(decimal.Decimal("12345678901234567890123456789012345678"),), (decimal.Decimal(7),)],
                                "dz decimal(38,0)")
    assert decimal_result_type(sdf, text) == sdf.selectExpr(f"{spark_own} AS x").schema["x"].dataType


@pytest.fixture
def spark_batches_only():
    with spark_translation_road("batches"):
        yield


def functions_handed_to_spark(monkeypatch, made=None):
    """The list each Python function a step hands to Spark from now on is added to (`made`, or a new one)."""
    from pyspark.sql import udf as udfs
    made = [] if made is None else made
    create = udfs.UserDefinedFunction._create_judf
    monkeypatch.setattr(udfs.UserDefinedFunction, "_create_judf",
                        lambda self, *args, **kwargs: made.append(self) or create(self, *args, **kwargs))
    return made


def test_a_spark_step_built_again_hands_spark_its_function_once(spark, spark_batches_only, monkeypatch):
    # a step's pandas UDF is pickled and handed to Spark once for what it carries: built again on columns of
    # the same names and types, the step takes it; another formula, the same one over columns of other types,
    # another regex bound, or one no longer among the steps kept, a function of its own (its own values)
    import uuid
    ps = pytest.importorskip("pyspark.pandas")
    from tarvenacore import tablecraft2
    made = functions_handed_to_spark(monkeypatch)
    tag = uuid.uuid4().hex  # (a formula no other test built in this process)
    longs = pd.DataFrame({"p": [1, 2, 3], "q": [4, 5, None]})
    doubles = pd.DataFrame({"p": [1.5, 2.5, 3.5], "q": [4, 5, None]})
    text = f"col[p] * col[q] + LEN('{tag}')"

    def built(rows, formula, kind="RUN_FORMULA"):
        step = formula_step(formula) if kind == "RUN_FORMULA" else make_step("RUN_FILTER", FILTER_EXPRESSION=formula)
        run = TableCraftC._step_run_formula if kind == "RUN_FORMULA" else TableCraftC._step_run_filter
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            out = run(ps.from_pandas(rows), step).to_pandas()
            want = run(rows.copy(), step)
        if kind == "RUN_FORMULA":
            assert plain_values(out["x"].tolist()) == plain_values(want["x"].tolist()), formula
        else:
            assert sorted(out.index.tolist()) == want.index.tolist(), formula
        return len(made)

    assert [built(longs, text), built(longs, text)] == [1, 1]
    assert built(doubles, text) == 2 and built(longs, text) == 2
    assert built(longs, f"col[p] - col[q] + LEN('{tag}')") == 3
    filtered = f"col[p] * col[q] > 5 and col[q] != {int(tag[:12], 16)}"
    assert [built(longs, filtered, "RUN_FILTER"), built(longs, filtered, "RUN_FILTER")] == [4, 4]
    monkeypatch.setattr(tablecraft2, "_REGEX_SECONDS", tablecraft2._REGEX_SECONDS + 1)
    assert built(longs, text) == 5
    monkeypatch.undo()
    functions_handed_to_spark(monkeypatch, made)
    frame = ps.from_pandas(longs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i in range(70):  # (built, not run)
            TableCraftC._step_run_formula(frame.copy(), formula_step(f"col[p] + {i} + LEN('{tag}')"))
    assert built(longs, text) == 5 + 70 + 1


@pytest.mark.parametrize("kind, text", [
    ("RUN_FORMULA", "ROUND(col[price] * col[qty], 2)"), ("RUN_FORMULA", "UPPER(TRIM(col[name]))"),
    ("RUN_FILTER", "col[price] * col[qty] > 100"),
    ("RUN_FORMULA", "IF(col[qty] > 5, col[sizes], None)"),  # (batches of Arrow columns: a column of arrays read)
])
def test_a_spark_steps_function_is_pickled_by_name_with_its_steps_values(spark, spark_batches_only, monkeypatch,
                                                                           kind, text):
    # the function Spark pickles for each task is the batch road's own, named by its module (16 KiB of code
    # objects went with every task before, and took the first build 23 ms to pickle): small, and the batches
    # in Spark's Python workers give pandas' values
    import functools
    from pyspark import cloudpickle
    from pyspark.sql import types as T
    from tarvenacore import tablecraft
    import collections
    made = functions_handed_to_spark(monkeypatch)
    # (built here first: a step another test built on this engine before would take the function it kept)
    monkeypatch.setitem(tablecraft._spark_batch.__globals__, "_made_udfs", collections.OrderedDict())
    rows = [(12.5, 100, "  alpha ", [1, 2]), (99.0, 11, None, None), (None, 3, "gamma", [])]
    schema = T.StructType([T.StructField("price", T.DoubleType()), T.StructField("qty", T.LongType()),
                           T.StructField("name", T.StringType()), T.StructField("sizes", T.ArrayType(T.LongType()))])
    psdf = spark.createDataFrame(rows, schema).pandas_api().spark.repartition(2)
    pdf = pd.DataFrame({"price": [12.5, 99.0, None], "qty": [100, 11, 3], "name": ["  alpha ", None, "gamma"],
                        "sizes": [np.array([1, 2]), None, np.array([], dtype=np.int64)]})
    step = formula_step(text) if kind == "RUN_FORMULA" else make_step("RUN_FILTER", FILTER_EXPRESSION=text)
    run = TableCraftC._step_run_formula if kind == "RUN_FORMULA" else TableCraftC._step_run_filter
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        built = run(psdf, step)
        got = built.to_pandas().sort_index()
    assert len(made) == 1
    function = made[0].func
    pickled = cloudpickle.dumps(function)
    assert len(pickled) < 4096, len(pickled)
    again = cloudpickle.loads(pickled)
    assert isinstance(again, functools.partial) and again.func is tablecraft._spark_batch
    want = run(pdf.copy(), step)
    if kind == "RUN_FORMULA":
        assert plain_values(got["x"].tolist()) == plain_values(want["x"].tolist())
    else:
        assert got.index.tolist() == want.index.tolist()


def test_spark_steps_built_in_two_threads_at_once_keep_their_functions(spark, spark_batches_only, monkeypatch):
    # one thread takes the function kept longest for its step while another thread's build, meanwhile, keeps
    # one more: each build ends with its own step's function, neither fails, the one taken is kept the longest
    import collections
    import threading
    ps = pytest.importorskip("pyspark.pandas")
    made = functions_handed_to_spark(monkeypatch)
    frame = ps.from_pandas(pd.DataFrame({"p": [1, 2, 3]}))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        TableCraftC._step_run_formula(frame.copy(), formula_step("col[p] * 7 + LEN('two threads')"))
    kept = made[0].func.func.__globals__  # (the batch road's functions, where its pandas UDFs are kept)
    keep, internal = kept["made_udf"], frame._internal
    builder = threading.current_thread()
    other_done = threading.Event()
    errors = []

    def other_build():
        try:
            keep(internal, ("other",), object)
        except Exception as e:  # noqa: BLE001 - what the other build met
            errors.append(e)
        other_done.set()

    class HandsOver(collections.OrderedDict):
        """Hands the other thread its build between this thread's finding its function and its taking it."""
        def get(self, key, default=None):
            found = super().get(key, default)
            if found is not None and threading.current_thread() is builder and other.ident is None:
                other.start()
                other_done.wait(1)  # (the other build runs here where nothing holds it back)
            return found
    other = threading.Thread(target=other_build)
    monkeypatch.setitem(kept, "_made_udfs", HandsOver())
    first = keep(internal, ("first",), object)
    for i in range(kept["_MADE_UDFS_KEPT"] - 1):
        keep(internal, ("filler", i), object)
    assert keep(internal, ("first",), object) is first
    other.join()
    assert errors == []
    assert len(kept["_made_udfs"]) == kept["_MADE_UDFS_KEPT"]
    assert keep(internal, ("first",), lambda: pytest.fail("the function taken was dropped")) is first


def test_a_spark_step_collects_nothing_to_the_driver(spark, monkeypatch):
    # built and computed to the end (Spark's sink that writes nothing) with every road to the driver closed
    ps = pytest.importorskip("pyspark.pandas")
    from pyspark import RDD
    from pyspark.sql import DataFrame as SparkFrame
    frame = ps.from_pandas(pd.DataFrame({"price": [12.5, 99.0, None], "qty": [100, 11, 3],
                                         "name": ["  alpha ", None, "gamma"], "code": ["1", None, "2.5"]})
                           ).spark.repartition(2)

    def refused(*args, **kwargs):
        raise AssertionError("rows collected to the driver")
    for owner, name in [(SparkFrame, "collect"), (SparkFrame, "toPandas"), (SparkFrame, "toLocalIterator"),
                        (SparkFrame, "take"), (SparkFrame, "first"), (SparkFrame, "head"), (RDD, "collect"),
                        (ps.DataFrame, "_to_internal_pandas"), (ps.Series, "_to_internal_pandas")]:
        monkeypatch.setattr(owner, name, refused)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for kind, text in BUILT_WITHOUT_A_JOB:
            step = formula_step(text) if kind == "RUN_FORMULA" else make_step("RUN_FILTER", FILTER_EXPRESSION=text)
            run = TableCraftC._step_run_formula if kind == "RUN_FORMULA" else TableCraftC._step_run_filter
            run(frame.copy(), step).spark.frame().write.format("noop").mode("overwrite").save()


# Formulas whose result kind an empty batch does not tell (a nullable condition, a missing branch, texts a
# vectorised form types by its rows): each gives on Spark the values and the dtype it gives on pandas (where
# pandas holds a float column with gaps as objects, Spark's floats), and the frame's other columns keep theirs.
KEPT_KINDS = pd.DataFrame({
    "i": [1, 2, 3], "g": [True, False, True], "f": [1.5, None, -2.25], "s": ["ab", None, "xyz"],
    "n": pd.Series([1, None, 3], dtype="Int64"), "b": pd.Series([True, None, False], dtype="boolean"),
    "c": pd.Series(["p", "q", None], dtype="category"), "u": pd.Series(["a", None, "b"], dtype="string"),
})


@pytest.mark.parametrize("text, dtype", [
    ("IF(col[g], col[i], 2.5)", "float64"),   # an int64 column is int64 in each batch, not Int64
    ("col[i] + 1", "int64"),
    ("IF(col[g], 1.5, None)", "float64"),     # floats with gaps, which Spark holds as floats
    ("IF(col[b], 1, 2.5)", "Float64"),        # a missing condition: a missing value, not NaN
    ("col[n] + 1", "Int64"),
    ("ROUND(col[f] * col[i], 2)", "float64"),
    ("LEFT(col[s], col[i])", "string"),       # texts that the empty batch gives as objects
    ("UPPER(col[u])", "string"),
    ("CONCAT(col[c], '-', col[n])", "object"),
])
def test_spark_results_keep_the_kind_pandas_gives(spark, text, dtype):
    ps = pytest.importorskip("pyspark.pandas")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = run_formula(KEPT_KINDS.copy(), formula_step(text))
        got = run_formula(ps.from_pandas(KEPT_KINDS), formula_step(text))
        dtypes = got.dtypes.astype(str).tolist()
        got = got.to_pandas()
    assert plain_values(got["x"].tolist()) == plain_values(want["x"].tolist()), text
    assert str(got["x"].dtype) == dtype, text
    assert dtypes[:-1] == got.dtypes.astype(str).tolist()[:-1] == KEPT_KINDS.dtypes.astype(str).tolist()


@pytest.mark.parametrize("text", ["col[n] * col[p]", "ROUND(col[n] * col[p], 1)", "col[n] + col[p] * 2",
                                  "col[p] * col[p]", "IFNA(col[n], col[p]) * col[p]", "col[p] * 2"])
def test_a_missing_double_is_null_on_every_spark_road(spark, text):
    # Spark's own frame: integers with a gap (a batch holds them as pandas' nullable integers, whose product
    # with numpy's floats keeps a NaN beside its missing values), doubles with a gap and a NaN
    frame = spark.createDataFrame([(1, 12.5), (None, 2.0), (3, None), (4, float("nan"))], "n long, p double")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = run_formula(frame.pandas_api(), formula_step(text))
        rows = [r[0] for r in out.spark.frame(index_col="_i").orderBy("_i").select("x").collect()]
    assert not any(isinstance(v, float) and math.isnan(v) for v in rows), rows
    assert None in rows, rows


def test_spark_steps_read_struct_columns_row_by_row(spark):
    # a struct column reaches each batch as its rows (a missing row missing), as in the frame's pandas form
    frame = spark.sql("SELECT * FROM VALUES (named_struct('a', 1), 1), (NULL, 2), (named_struct('a', NULL), 3)"
                      " AS t(st, i)").pandas_api()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = run_formula(frame.to_pandas(), formula_step("ISBLANK(col[st])"))["x"].tolist()
        got = run_formula(frame, formula_step("ISBLANK(col[st])"))["x"].to_pandas().tolist()
    assert got == want == [False, True, False]


def test_spark_float_steps_refuse_a_batch_of_another_kind(spark):
    # the probes give floats, a batch with a row over 100 texts beside them: refused, never cut to floats
    ps = pytest.importorskip("pyspark.pandas")
    rows = pd.DataFrame({"f": [1.5, 200.0]})
    with pytest.raises(Exception) as refused:
        run_formula(ps.from_pandas(rows), formula_step('IF(col[f] > 100, "big", col[f])'))["x"].to_pandas()
    kind, said = raised(refused.value)
    assert kind is TypeError and "one Spark column cannot hold" in said, said


# ---- one meaning on every road: the property ----------------------------------------------
#
# Formulas of operators and catalogue functions over frames of every integer, float, text, list and category
# storage with missing values: the vectorised road gives the per-row road's values, or both refuse (integer
# results that leave int64 are refused on the vectorised road, where the per-row road's host integers hold
# them); Dask's partitions give pandas' values.

pa = pytest.importorskip("pyarrow")

INT64_MAX = 2 ** 63 - 1
NEAR = st.sampled_from([INT64_MAX, -INT64_MAX - 1, 2 ** 62, -(2 ** 62), 3037000499, 3037000500, 2 ** 53 + 1,
                        12345678901234567, 1_700_000_000_000])
SMALL = st.integers(-9, 9)
INT_STORAGES = {"int64": "int64", "Int64": "Int64", "UInt64": "UInt64", "int32": "int32",
                "arrow": pd.ArrowDtype(pa.int64())}
TEXT_STORAGES = {"object": object, "string": "string", "string[pyarrow]": "string[pyarrow]", "category": "category"}
LIST_STORAGES = {"arrow-double": pd.ArrowDtype(pa.list_(pa.float64())),
                 "arrow-int": pd.ArrowDtype(pa.list_(pa.int64()))}


@st.composite
def storage_frames(draw):
    n = draw(st.integers(1, 4))
    rows = lambda values: draw(st.lists(values, min_size=n, max_size=n))  # noqa: E731
    int_storage = draw(st.sampled_from(sorted(INT_STORAGES)))
    nullable = int_storage not in ("int64", "int32")
    ints = SMALL | NEAR if int_storage == "int64" else SMALL if int_storage == "int32" else SMALL | NEAR
    if int_storage == "UInt64":
        ints = st.integers(0, 9) | st.sampled_from([12345678901234567, 2 ** 62])
    cells = rows(st.one_of(st.none(), ints) if nullable else ints)
    text_storage = draw(st.sampled_from(sorted(TEXT_STORAGES)))
    list_storage = draw(st.sampled_from(sorted(LIST_STORAGES)))
    item = st.floats(-1e3, 1e3) if list_storage == "arrow-double" else SMALL
    frame = pd.DataFrame({
        "i": pd.Series(cells, dtype=INT_STORAGES[int_storage]),
        "j": pd.Series(rows(ints if not nullable else st.one_of(st.none(), ints)), dtype=INT_STORAGES[int_storage]),
        "f": pd.Series(rows(st.one_of(st.just(float("nan")), st.floats(-1e3, 1e3))),
                       dtype=draw(st.sampled_from(["float64", "Float64"]))),
        "s": pd.Series(rows(st.one_of(st.none(), st.text(alphabet="ab x", max_size=4))),
                       dtype=TEXT_STORAGES[text_storage]),
        "l": pd.Series(rows(st.one_of(st.none(), st.lists(item, max_size=3))), dtype=LIST_STORAGES[list_storage]),
        "c": pd.Series(rows(st.one_of(st.none(), SMALL)), dtype="category"),
        # categories of integers (a missing one is NaN per row, a condition on it False, not missing: left out)
        "k": pd.Series(rows(SMALL | NEAR), dtype="category"),
        # host integers and numpy's (one beyond int64 among them) held as objects
        "o": pd.Series(rows(SMALL | NEAR | st.builds(np.int64, SMALL | NEAR) | st.builds(np.uint64, st.sampled_from(
            [7, 2 ** 63, 2 ** 64 - 1]))), dtype=object),
        "n": pd.Series(rows(st.integers(0, 127)),  # narrow storages
                       dtype=draw(st.sampled_from(["int8", "uint8", "int16", "Int16", "uint32", "Int8"]))),
        "d": pd.Series(pd.to_datetime(rows(st.integers(0, 2 ** 62)), unit="ns")),
        "t": pd.to_timedelta(rows(st.integers(0, 10 ** 15)), unit="ns"),
        "g": pd.Series(rows(st.floats(-1e8, 1e8, width=32)), dtype="float32"),
    })
    frame.index = draw(st.permutations(range(10, 10 + n)))  # labels as after a filter
    return frame


# a category column by its values, alone and through arithmetic
INT_LEAVES = st.sampled_from(["col[i]", "col[j]", "col[k]", "(col[k] + 0)", "col[o]", "col[n]", "2", "-1", "0", "9223372036854775807",
                              "(-9223372036854775807 - 1)", "4611686018427387904"])


def numbers(inner):
    return st.one_of(
        st.builds(lambda op, a, b: f"({a} {op} {b})", st.sampled_from(["+", "-", "*"]), inner, inner),
        # divisors that are never 0: a quotient by 0 follows pandas' rules on the vectorised road
        st.builds(lambda f, a, d: f.format(a, d), st.sampled_from(["({} // {})", "QUOTIENT({}, {})"]), inner,
                  st.sampled_from(["-1", "2", "-3"])),
        st.builds(lambda a, p: f"({a} ** {p})", inner, st.sampled_from([0, 1, 2, 3])),
        st.builds(lambda a: f"(-{a})", inner),
        st.builds(lambda f, a: f"{f}({a})", st.sampled_from(["ABS", "NEGATIVE"]), inner),
        st.builds(lambda f, a, b: f"{f}({a}, {b})", st.sampled_from(["ADD", "SUBTRACT", "MULTIPLY"]),
                  inner, inner),
        st.builds(lambda a, b: f"MAX({a}, {b})", inner, inner),
        st.builds(lambda a: f"IFNA({a}, 0)", inner),
        st.builds(lambda a, p: f"POWER({a}, {p})", inner, st.sampled_from([0, 1, 2, 3])),
        st.builds(lambda a: f"SQUARE({a})", inner),
        st.builds(lambda f, a, b: f"{f}({a}, {b})", st.sampled_from(["SUM", "PRODUCT"]), inner, inner),
        st.builds(lambda f, a, d: f"{f}({a}, {d})", st.sampled_from(["ROUND", "TRUNC"]), inner,
                  st.sampled_from([0, -1, -2, -19])),
        st.builds(lambda f, a: f"{f}({a})", st.sampled_from(["INT", "INT2", "CEILING2", "FLOOR2", "FIX"]), inner),
        st.builds(lambda op, a, b: f"({a} {op} {b})", st.sampled_from(["&", "|", "^"]), inner, inner),
        st.builds(lambda a: f"(~{a})", inner),
        st.builds(lambda a: f"REPLACE_EMPTY_NUM({a}, 0)", inner),
        st.builds(lambda f, a, b: f"{f}({a}, {b})", st.sampled_from(["NANSUM", "NANPROD", "GCD", "LCM"]), inner, inner),
        st.builds(lambda f, a, d: f.format(a, d), st.sampled_from(["REMAINDER({}, {})", "MOD({}, {})", "({} % {})"]),
                  inner, st.sampled_from(["7", "-3"])),
    )


NUMBERS = st.recursive(INT_LEAVES, numbers, max_leaves=4)
TEXT_OF = st.sampled_from(["col[i]", "col[j]", "col[f]", "col[s]", "col[l]", "col[c]", "col[k]", "col[o]", "col[n]",
                           "col[d]", "col[t]", "col[g]"])
LOGIC = st.builds(lambda f, a, b: f"{f}({a} > 0, {b} > 0)", st.sampled_from(["AND", "OR", "XOR"]),
                  st.sampled_from(["col[i]", "col[f]"]), st.sampled_from(["col[j]", "col[f]"]))
STORAGE_FORMULAS = st.one_of(
    NUMBERS,
    # IF outermost: its result is an array without labels, which the functions around it read their own way
    st.builds(lambda c, a, b: f"IF({c} > 0, {a}, {b})", NUMBERS, NUMBERS, NUMBERS),
    st.builds(lambda x: f"STR({x})", TEXT_OF),
    st.builds(lambda x, y: f"CONCAT({x}, '-', {y})", TEXT_OF, TEXT_OF),
    st.builds(lambda x: f"LEN(STR({x}))", TEXT_OF),
    st.builds(lambda x: f"UPPER(STR({x}))", TEXT_OF),
    st.builds(lambda x: f"'%s|' % {x}", TEXT_OF),
    LOGIC,
    st.builds(lambda x: f"NOT({x} > 0)", st.sampled_from(["col[i]", "col[j]"])),
)


def outcome(df, formula, rows=False, monkeypatch=None):
    """The result's values as plain values, or the kind of error that refused the formula."""
    if rows:
        monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            out = run_formula(df, formula_step(formula))
            if hasattr(out, "compute"):
                out = out.compute(scheduler="sync")
            return [plain(v) for v in out["x"].sort_index().tolist()]  # Dask sorts the rows by label
    except Exception as e:  # noqa: BLE001 - the kind is compared
        return type(e)
    finally:
        if rows:
            monkeypatch.undo()


def leaves_int64(values):
    return isinstance(values, list) and any(isinstance(v, int) and not isinstance(v, bool)
                                            and not -(2 ** 63) <= v <= INT64_MAX for v in values)


def assert_same_meaning(df, formula, monkeypatch):
    fast = outcome(df.copy(), formula)
    slow = outcome(df.copy(), formula, rows=True, monkeypatch=monkeypatch)
    if fast is OverflowError:
        # exact or refused: a part of the formula, worked out on every row as the vectorised road works it
        # out, leaves int64 with the per-row road's host integers (or that road refuses)
        parts = [ast.unparse(node) for node in ast.walk(ast.parse(formula, mode="eval").body)
                 if isinstance(node, (ast.BinOp, ast.UnaryOp, ast.Call))]
        per_part = [outcome(df.copy(), part, rows=True, monkeypatch=monkeypatch) for part in parts]
        assert any(not isinstance(v, list) or leaves_int64(v) for v in per_part), (formula, slow)
    elif isinstance(fast, type) or isinstance(slow, type):
        assert isinstance(fast, type) and isinstance(slow, type), (formula, fast, slow)
    else:
        assert fast == slow, (formula, fast, slow)
    return fast


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                                                    HealthCheck.function_scoped_fixture])
@given(formula=STORAGE_FORMULAS, df=storage_frames())
def test_vectorised_road_gives_the_per_row_roads_values_on_every_storage(formula, df, monkeypatch):
    assert_same_meaning(df, formula, monkeypatch)


# Filters of the operators over the same storages: the rows kept are those whose per-row value is true, or the
# filter is refused where a part of it leaves int64 with the per-row road's host integers (exact or refused).
FILTER_LEAVES = st.sampled_from(["col[i]", "col[j]", "col[o]", "col[n]", "2", "-1", "0", "9223372036854775807",
                                 "(-9223372036854775807 - 1)"])
FILTER_NUMBERS = st.recursive(FILTER_LEAVES, lambda inner: st.one_of(
    st.builds(lambda op, a, b: f"({a} {op} {b})", st.sampled_from(["+", "-", "*"]), inner, inner),
    st.builds(lambda a, d: f"({a} // {d})", inner, st.sampled_from(["-1", "2", "-3"])),
    st.builds(lambda a, d: f"({a} % {d})", inner, st.sampled_from(["7", "-3"])),
    st.builds(lambda a: f"(-{a})", inner),
    st.builds(lambda op, a, b: f"({a} {op} {b})", st.sampled_from(["&", "|", "^"]), inner, inner),
    st.builds(lambda a: f"(~{a})", inner),
    st.builds(lambda a: f"({a} ** 2)", inner)), max_leaves=3)


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                                                   HealthCheck.function_scoped_fixture])
@given(number=FILTER_NUMBERS, op=st.sampled_from([">", "<=", "=="]), df=storage_frames())
def test_filters_keep_the_rows_the_per_row_road_holds_true_or_refuse(number, op, df, monkeypatch):
    assume("col[" in number)  # a filter of constants alone is no row's condition
    condition = f"{number} {op} 0"
    slow = outcome(df.copy(), condition, rows=True, monkeypatch=monkeypatch)
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            kept = sorted(TableCraftC._step_run_filter(
                df.copy(), make_step("RUN_FILTER", FILTER_EXPRESSION=condition)).index.tolist())
    except OverflowError:
        parts = [ast.unparse(node) for node in ast.walk(ast.parse(number, mode="eval").body)
                 if isinstance(node, (ast.BinOp, ast.UnaryOp))]
        per_part = [outcome(df.copy(), part, rows=True, monkeypatch=monkeypatch) for part in parts]
        assert any(not isinstance(v, list) or leaves_int64(v) for v in per_part), (condition, slow)
        return
    assert isinstance(slow, list), (condition, slow, kept)
    assert kept == [label for label, v in zip(sorted(df.index), slow) if v is True], (condition, slow, kept)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(formula=STORAGE_FORMULAS, df=storage_frames())
def test_dask_partitions_give_pandas_values_on_every_storage(formula, df):
    # formulas of vectorised forms, which run on each partition (the others take Dask's own row apply)
    assume(TableCraftC._all_f_has_fast(formula))
    dd = pytest.importorskip("dask.dataframe")
    import dask
    with dask.config.set({"dataframe.convert-string": False}), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ddf = dd.from_pandas(df, npartitions=2)
    assert outcome(ddf, formula) == outcome(df.copy(), formula), formula


# ---- rows of the property, and the faults it found ----------------------------------------

BIG_KEY = 12345678901234567


@pytest.mark.parametrize("dtype", ["Int64", "UInt64", pd.ArrowDtype(pa.int64())], ids=["Int64", "UInt64", "arrow"])
@pytest.mark.parametrize("formula, want", [
    ("STR(col[id])", [str(BIG_KEY), "7", "<NA>"]),
    ("CONCAT(col[id], '-', 2)", [f"{BIG_KEY}-2", "7-2", "<NA>-2"]),
    ("TEXT(col[id])", [str(BIG_KEY), "7", "<NA>"]),
])
@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_nullable_integers_give_their_digits_as_text(dtype, formula, want, engine):
    df = pd.DataFrame({"id": pd.Series([BIG_KEY, 7, None], dtype=dtype)})
    if engine == "dask":  # one partition with the missing value, one without
        dd = pytest.importorskip("dask.dataframe")
        df = dd.from_pandas(df, npartitions=2, sort=False)
    assert outcome(df, formula) == want


@pytest.mark.parametrize("formula", ["STR(col[e])", "CONCAT(col[k], ':', col[e])", "'%s' % col[e]"])
def test_list_cells_give_their_whole_text(formula, monkeypatch):
    items = np.random.default_rng(0).random(1536).tolist()
    df = pd.DataFrame({"k": [1, 2], "e": pd.Series([items, None], dtype=pd.ArrowDtype(pa.list_(pa.float64())))})
    fast = assert_same_meaning(df, formula, monkeypatch)
    assert str(items) in fast[0] and "..." not in fast[0]


@pytest.mark.parametrize("formula, want", [
    ("MAX(col[n], col[m])", [3.0, MISSING, MISSING]),
    ("MIN(col[n], 2)", [2.0, MISSING, -1.0]),
    ("IF(col[n] > 0, 'p', 'q')", ["p", MISSING, "q"]),
    ("IF(col[n] > 0, 1, 2)", [1, MISSING, 2]),
    # the connectives join missing truth values as pandas' nullable flags do (False AND missing is False)
    ("AND(col[n] > 0, col[m] > 0)", [True, MISSING, False]),
    ("OR(col[n] > 0, col[m] > 0)", [True, True, MISSING]),
    ("NOT(col[n] > 0)", [False, MISSING, True]),
    ("IF(col[a] > 0, col[a], 1)", [MISSING, 2, 1]),
    ("IFNA(7, 0)", [7, 7, 7]),
    ("'%s (%d)' % (col[s], col[m])", ["a (1)", "b (2)", TypeError]),
    ("ROUND(col[n], 0)", [3, MISSING, -1]),
    ("SQRT(col[m])", [1.0, 2 ** 0.5, MISSING]),
    ("SIGN(col[n])", [1, MISSING, -1]),
    ("TRUNC(col[f])", [2, MISSING, -1]),
    ("INT(col[f])", [2, MISSING, -1]),
    ("LN(col[m])", [0.0, float(np.log(2.0)), MISSING]),  # numpy's functions on both roads
    ("EXP(col[f])", [float(np.exp(2.5)), MISSING, float(np.exp(-1.5))]),
    ("GCD(col[n], 6)", [3, MISSING, 1]),
    ("LEN(col[t])", [2, MISSING, 0]),
    ("UPPER(col[t])", ["AB", MISSING, ""]),
    ("LEFT(col[t], 1)", ["a", MISSING, ""]),
])
def test_missing_nullable_values_give_a_missing_value_on_both_roads(formula, want, monkeypatch):
    df = pd.DataFrame({"n": pd.array([3, None, -1], dtype="Int64"), "m": pd.array([1, 2, None], dtype="Int64"),
                       "s": ["a", "b", "c"], "f": pd.array([2.5, None, -1.5], dtype="Float64"),
                       "t": pd.array(["ab", None, ""], dtype="string"),
                       "a": pd.Series([None, 2, 0], dtype=pd.ArrowDtype(pa.int64()))})
    if TypeError in want:  # '%d' of a missing value: refused on both roads
        assert outcome(df.copy(), formula) is TypeError
        assert outcome(df.copy(), formula, rows=True, monkeypatch=monkeypatch) is TypeError
        return
    assert outcome(df.copy(), formula) == want
    assert outcome(df.copy(), formula, rows=True, monkeypatch=monkeypatch) == want


def test_formatting_short_rows_is_sized_from_their_cells():
    df = pd.DataFrame({"last": ["smith", "x"] * 1000, "age": [30, 4] * 1000})
    assert outcome(df, "'%s (%d)' % (col[last], col[age])")[:2] == ["smith (30)", "x (4)"]


# ---- integers exact or refused -------------------------------------------------------------

MS = 1_700_000_000_000


@pytest.mark.parametrize("formula", [
    "col[ms] ** 2", "col[ms] * col[ms]", "col[big] * 2", "col[big] + col[big]", "col[low] - 1", "-col[low]",
    "NEGATIVE(col[low])", "ABS(col[low])", "QUOTIENT(col[low], -1)", "col[low] // -1", "ADD(col[big], col[big])",
    "MULTIPLY(col[ms], col[ms])", "SUBTRACT(col[low], 1)", "1 - col[low]", "SQUARE(col[ms])", "POWER(col[ms], 2)",
])
@pytest.mark.parametrize("storage", ["int64", "Int64", "arrow"])
@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_integer_results_beyond_int64_are_refused_naming_the_operation(formula, storage, engine):
    dtype = pd.ArrowDtype(pa.int64()) if storage == "arrow" else storage
    df = pd.DataFrame({"ms": [MS, 3], "big": [2 ** 62, 1], "low": [-(2 ** 63), 5]}).astype(dtype)
    if engine == "dask":
        dd = pytest.importorskip("dask.dataframe")
        df = dd.from_pandas(df, npartitions=2, sort=False)
    with pytest.raises(OverflowError, match="result does not fit in a 64-bit integer"):
        out = run_formula(df, formula_step(formula))
        if hasattr(out, "compute"):
            out.compute(scheduler="sync")


NARROW = {"int8": (-(2 ** 7), 2 ** 7 - 1), "int16": (-(2 ** 15), 2 ** 15 - 1), "int32": (-(2 ** 31), 2 ** 31 - 1),
          "uint8": (0, 2 ** 8 - 1), "uint16": (0, 2 ** 16 - 1), "uint32": (0, 2 ** 32 - 1),
          "Int8": (-(2 ** 7), 2 ** 7 - 1), "Int16": (-(2 ** 15), 2 ** 15 - 1), "UInt8": (0, 2 ** 8 - 1)}


@pytest.mark.parametrize("formula, dtype, values, want", [
    # numbers alone: host integers, as each row gives them
    ("ABS(-9223372036854775807 - 1)", "int64", [1], [2 ** 63]),
    ("NEGATIVE(-9223372036854775807 - 1)", "int64", [1], [2 ** 63]),
    ("QUOTIENT(-9223372036854775807 - 1, -1)", "int64", [1], [2 ** 63]),
    ("ADD(9223372036854775807, 1)", "int64", [1], [2 ** 63]),
    ("MULTIPLY(4611686018427387904, 2)", "int64", [1], [2 ** 63]),
    ("SUBTRACT(-9223372036854775807, 2)", "int64", [1], [-(2 ** 63) - 1]),
    ("SUM(9223372036854775807, 1)", "int64", [1], [2 ** 63]),
    ("PRODUCT(4611686018427387904, 2)", "int64", [1], [2 ** 63]),
    ("ROUND(9223372036854775807, -1)", "int64", [1], [2 ** 63 + 2]),
    ("POWER(2, 63)", "int64", [1], [2 ** 63]),
    # narrow storages widened before the power
    ("POWER(col[a], 2)", "int8", [127, -128, 5], [16129, 16384, 25]),
    ("SQUARE(col[a])", "uint8", [200], [40000]),
    ("SQUARE(col[a])", "int32", [2 ** 31 - 1], [(2 ** 31 - 1) ** 2]),
    ("POWER(col[a], 3)", "uint16", [65535], [65535 ** 3]),
    ("SQUARE(col[a])", "Int16", [-32768, None], [2 ** 30, MISSING]),
    ("POWER(col[a], 2)", "UInt8", [255, None], [65025, MISSING]),
    ("col[a] ** -1", "int64", [4, 2], [0.25, 0.5]),
    ("POWER(col[a], -1)", "int64", [4, 2], [0.25, 0.5]),
    # ROUND and TRUNC of integers: exact in int64 or refused
    ("ROUND(col[a], -1)", "int64", [2 ** 63 - 1], OverflowError),
    ("ROUND(col[a], -1)", "int64", [2 ** 62, 25, -25, 15], [2 ** 62 - 4, 20, -20, 20]),
    ("ROUND(col[a], -1)", "int8", [127, -128], [130, -130]),
    ("ROUND(col[a], -1)", "uint8", [255], [260]),
    ("ROUND(col[a], -1)", "uint32", [2 ** 32 - 1], [2 ** 32 + 4]),
    ("ROUND(col[a], -1)", "category", [15, 26, 7], [20, 30, 10]),
    ("ROUND(col[a], 2)", "int64", [2 ** 63 - 1], [2 ** 63 - 1]),
    ("ROUND(col[a], -19)", "int64", [2 ** 63 - 1, -(2 ** 62)], OverflowError),
    ("ROUND(col[a], -20)", "int64", [2 ** 63 - 1], [0]),
    ("TRUNC(col[a])", "int64", [2 ** 62 + 1], [2 ** 62 + 1]),
    ("TRUNC(col[a], -1)", "Int64", [2 ** 63 - 1, None, -19], [2 ** 63 - 8, MISSING, -10]),
    # SUM and PRODUCT of integers
    ("SUM(col[a], 1)", "int64", [2 ** 63 - 2], [2 ** 63 - 1]),
    ("SUM(col[a], 1)", "int64", [2 ** 63 - 1], OverflowError),
    ("PRODUCT(col[a], col[a])", "int64", [3037000499], [3037000499 ** 2]),
    ("PRODUCT(col[a], 2)", "int64", [2 ** 62], OverflowError),
    # category and object columns of integers by their values
    ("col[a] + 1", "category", [5, 2 ** 62], [6, 2 ** 62 + 1]),
    ("col[a] * 2", "category", [2 ** 62, None], OverflowError),
    ("ADD(col[a], 1)", object, [2 ** 62, -5], [2 ** 62 + 1, -4]),
    ("MULTIPLY(col[a], 3)", object, [2 ** 62], OverflowError),
    ("QUOTIENT(col[a], -1)", object, [2 ** 62, 7], [-(2 ** 62), -7]),
    # unsigned values beyond int64 whose results fit
    ("col[a] - col[a]", "uint64", [2 ** 64 - 1, 2 ** 63, 5], [0, 0, 0]),
    ("col[a] * 0", "UInt64", [2 ** 64 - 1, None], [0, MISSING]),
    ("col[a] // 7", "uint64", [2 ** 64 - 1, 7], [(2 ** 64 - 1) // 7, 1]),
    ("col[a] + 1", "uint64", [2 ** 64 - 1], OverflowError),
])
def test_integer_results_are_exact_or_refused_on_every_storage(formula, dtype, values, want, monkeypatch):
    df = pd.DataFrame({"a": pd.Series(values, dtype=dtype)})
    got = outcome(df.copy(), formula)
    assert typed(got) == typed(want) if isinstance(want, list) else got is want  # an integer, not a float
    if isinstance(want, list):
        assert typed(outcome(df.copy(), formula, rows=True, monkeypatch=monkeypatch)) == typed(want)


def typed(values):
    return [(v, type(v)) for v in values] if isinstance(values, list) else values


OPERATIONS = ["+", "-", "*", "//", "**", "neg", "ABS", "NEGATIVE", "ADD", "SUBTRACT", "MULTIPLY", "QUOTIENT",
              "POWER", "SQUARE", "SUM", "PRODUCT", "ROUND", "TRUNC", "&", "|", "^", "~", "LCM"]
LIMITS = st.one_of(st.integers(-(2 ** 63), 2 ** 63 - 1), st.sampled_from(
    [2 ** 63 - 1, -(2 ** 63), -(2 ** 63) + 1, 2 ** 62, -(2 ** 62), 3037000499, 3037000500, -3037000500, 0, 1, -1, 2]))
STORAGES = ["int64", "Int64", "arrow", "category", "object", *NARROW]


def exact(op, a, b):
    if op == "neg" or op == "NEGATIVE":
        return -a
    if op in ("&", "|", "^"):
        return {"&": a & b, "|": a | b, "^": a ^ b}[op]
    if op == "~":
        return ~a
    if op == "LCM":
        return math.lcm(a, b)
    if op == "ABS":
        return abs(a)
    if op in ("+", "ADD", "SUM"):
        return a + b
    if op in ("-", "SUBTRACT"):
        return a - b
    if op in ("*", "MULTIPLY", "PRODUCT"):
        return a * b
    if op in ("**", "POWER"):
        return a ** b
    if op == "SQUARE":
        return a * a
    if op == "ROUND":
        return round(a, b)
    if op == "TRUNC":
        m = 10 ** -b
        return abs(a) // m * m * (1 if a >= 0 else -1)
    return None if b == 0 else a // b


def formula_of(op, a, b):
    if op in ("neg", "~"):
        return f"{'-' if op == 'neg' else '~'}{a}"
    if op in ("ABS", "NEGATIVE", "SQUARE"):
        return f"{op}({a})"
    if op[0].isalpha():
        return f"{op}({a}, {b})"
    return f"({a} {op} {b})"


def storage_values(storage):
    if storage in NARROW:
        lo, hi = NARROW[storage]
        return st.integers(lo, hi) | st.sampled_from([lo, hi, max(lo, -1), 0, 1])
    return LIMITS


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(op=st.sampled_from(OPERATIONS), data=st.data(), storage=st.sampled_from(STORAGES))
def test_integer_arithmetic_is_exact_or_refused(op, data, storage):
    a = data.draw(st.lists(storage_values(storage), min_size=1, max_size=4))
    n = len(a)
    if op in ("**", "POWER"):
        b = data.draw(st.lists(st.integers(0, 70), min_size=n, max_size=n))
    elif op == "ROUND":
        b = data.draw(st.lists(st.integers(-20, 2), min_size=n, max_size=n))
    elif op == "TRUNC":
        b = data.draw(st.lists(st.integers(-20, 0), min_size=n, max_size=n))
    else:
        b = data.draw(st.lists(storage_values(storage), min_size=n, max_size=n))
    dtype = pd.ArrowDtype(pa.int64()) if storage == "arrow" else storage
    nullable = storage not in ("int64", "object") and storage[0] != "u" and storage[:3] != "int"
    missing = data.draw(st.lists(st.booleans(), min_size=n, max_size=n)) if nullable else [False] * n
    col_a = pd.Series([None if m else v for v, m in zip(a, missing)], dtype=dtype)
    # constants as well as columns: numbers alone are host integers, exact
    constant = data.draw(st.booleans()) and op not in ("**", "POWER", "ROUND", "TRUNC")
    by_column = op in ("**", "POWER") or (op not in ("ROUND", "TRUNC") and data.draw(st.booleans()))
    df = pd.DataFrame({"a": col_a, "b": pd.Series(b, dtype=dtype if by_column else "int64")})
    left = f"({a[0]})" if constant else "col[a]"
    right = "col[b]" if by_column else f"({b[0]})"
    want = []
    for v, w, m in zip(a, b, missing):
        v = a[0] if constant else v
        w = w if by_column else b[0]
        m = m and not constant
        want.append(1 if m and op in ("**", "POWER") and w == 0 else MISSING if m else exact(op, v, w))  # NA ** 0 is 1
    if any(v is None for v in want):  # a quotient by zero: pandas' own rules, not the subject here
        return
    got = outcome(df, formula_of(op, left, right))
    if any(v is not MISSING and not -(2 ** 63) <= v < 2 ** 63 for v in want):
        assert got is OverflowError or got == want, (op, a, b, got)
    else:
        assert typed(got) == typed(want), (op, a, b, got, want)


@pytest.mark.parametrize("formula, want", [
    ("LCM(col[a], (-9223372036854775808))", [0, MISSING]),  # a missing row is never computed as a value
    ("GCD(col[a], (-9223372036854775807))", [2 ** 63 - 1, MISSING]),
])
def test_a_missing_row_never_decides_an_integer_functions_overflow(formula, want):
    df = pd.DataFrame({"a": pd.Series([0, None], dtype="Int64")})
    assert outcome(df, formula) == want


# A formula names a function's arguments by its per-row form's parameters on both roads; the vectorised road hands
# each to the vectorised form's parameter of the same place (its own names: col, col1 / col2, ...). A keyword formula
# that failed first leaves the next one's names alone.
@pytest.mark.parametrize("formulas, want", [
    (["MULTIPLY(col[b], n2=2)"], [2, 4, 6, 8]),
    (["MULTIPLY(n1=col[b], n2=col[b])"], [1, 4, 9, 16]),
    (["LEFT(t=col[s], chars=1)"], ["p", "q", "r", MISSING]),
    (["ROUND(n=col[a], d=0)"], [2.0, -2.0, MISSING, -4.0]),
    (["LOG(col[a], b=2)", "MOD(col[b], d=3)"], [1, 2, 0, 1]),
    (["MULTIPLY(col[b], col2=2)"], TypeError),
    (["MULTIPLY(col1=col[b], n2=2)"], TypeError),
])
@pytest.mark.parametrize("road", ["vectorised", "per row"])
def test_keywords_are_each_rows_names_on_both_roads(frame, formulas, want, road, monkeypatch):
    if road == "per row":
        monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    for formula in formulas[:-1]:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            try:
                run_formula(frame.copy(), formula_step(formula))
            except ValueError:
                pass  # a row outside the logarithm's domain: refused or not, only what follows matters here
    if want is TypeError:
        with pytest.raises(TypeError):
            run_formula(frame.copy(), formula_step(formulas[-1]))
    else:
        assert [plain(v) for v in run_formula(frame.copy(), formula_step(formulas[-1]))["x"]] == want
