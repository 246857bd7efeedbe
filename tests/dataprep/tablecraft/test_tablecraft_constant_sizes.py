"""Constant parts of formulas and filters that would grow too large are refused
before anything is evaluated; ordinary constants still work."""
import warnings

import numpy as np
import pandas as pd
import pytest

from tarvenacore.steps import Step, StepParam, StepType
from tarvenacore.tablecraft import TableCraftC


def frame():
    return pd.DataFrame({"a": [1.0, 2.0, 3.0], "s": ["x", "y", "z"], "f": ["%0150000000d", "%d", "%s"]},
                        index=[10, 20, 30])


def formula_step(text):
    step = Step()
    step.step_type = StepType.RUN_FORMULA
    step.step_params = {StepParam.NEW_COLUMN_NAME: "r", StepParam.FORMULA_EXPRESSION: text}
    return step


@pytest.mark.parametrize("formula", [
    "'x' * 10**10", "9**9**9", "(10**50000) * (10**60000)", "1 << 10**9", "ABS(col[a]) if 'x' * 10**12 else 0",
    "('ab',) * 10**9", "2 ** 10**7", "'x' * 10 ** 8 + 'x' * 10 ** 8 + 'x' * 10 ** 8",
    "'%0150000000d' % 1", "b'%-150000000s' % b'x'", "'%.*f' % (150000000, 1.5)", "'%s%s' % ('x' * 10**8, 'y')",
    "'%s%s' % ('%0*d' % (60000000, 1), '%060000000d' % 2)", "'%(a)r' % 1 if 0 else '%r' % ('\\0' * 30000000)",
])
def test_formulas_with_huge_constants_are_refused_before_evaluation(formula):
    df = frame()
    before = df.copy()
    with pytest.raises(ValueError, match="too large"):
        TableCraftC._step_run_formula(df, formula_step(formula))
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("formula, expected", [
    ("col[a] * 10**6", [1e6, 2e6, 3e6]),
    ("col[a] + 2**10 - 1/4", [1024.75, 1025.75, 1026.75]),
    ("col[a] * (1 + 0)", [1.0, 2.0, 3.0]),
])
def test_ordinary_constants_still_work(formula, expected):
    df = frame()
    TableCraftC._step_run_formula(df, formula_step(formula))
    assert df["r"].tolist() == expected


@pytest.mark.parametrize("text", ["col[s] == 'x' * 10**10", "col[s] == '%0150000000d' % 1"])
def test_filters_with_huge_constants_are_refused(text):
    step = Step()
    step.step_type = StepType.RUN_FILTER
    step.step_params = {StepParam.FILTER_EXPRESSION: text}
    df = frame()
    with pytest.raises(ValueError, match="too large"):
        TableCraftC._step_run_filter(df, step)


@pytest.mark.parametrize("formula", [
    "col[s] * 3000000000", "'x' * N(3000000000)", "N(9) ** 9 ** 9", "N(1) << N(10 ** 9)",
    "(col[s] * 10 ** 7) * 10 ** 7", "col[s] * 3000000000 if FACT(1) else 0", "N(10) ** N(10 ** 7) if FACT(1) else 0",
    "MULTIPLY('ab', 10 ** 9) if FACT(1) else 0",
    "'x' * N(10 ** 8) + 'x' * N(10 ** 8)", "col[s] + 'x' * N(10 ** 8)", "REPT('ab', N(5 * 10 ** 7)) + col[s] + '-'",
    "'%0*d' % (N(150000000), 1)", "col[f] % 1", "col[f] % N(1)", "'%s%s' % (col[s] * N(6 * 10 ** 7), col[s] * N(6 * 10 ** 7))",
    "('%0' + col[s] * 0 + '150000000d') % 1", "'%s' % ('%0*d' % (N(6 * 10 ** 7), 1), ) + '%060000000d' % N(1)",
])
def test_operators_are_bounded_at_run_time_whatever_the_operands(formula):
    df = frame()
    before = df.copy()
    with pytest.raises(ValueError, match="longer than 100000000 characters|more than 1000000 digits"):
        TableCraftC._step_run_formula(df, formula_step(formula))
    pd.testing.assert_frame_equal(df, before)


def growth_frame():
    pa = pytest.importorskip("pyarrow")
    return pd.DataFrame({
        "s": ["ab"], "w": pd.Series([np.int64(120_000_000)], dtype=object), "h": ["x" * 40_000_000],
        "t": ["a" * 2_000_000], "u": pd.Series(["ab"], dtype=pd.ArrowDtype(pa.string())),
    }).set_axis([5])


# text functions whose results grow with their inputs, nested and on both
# roads: refused before the long text is built, on pandas and on Dask
@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("formula", [
    "REPLACE2(REPT('a', 20000000), 'a', 'bbbbbbb')",
    "SUBSTITUTE2(col[t], 'a+?', '%s')" % ("b" * 60),
    "T(LJUST(col[s], col[w], ' '))",
    "REPLACE(REPLACE(col[h], 1, 0, col[h]), 1, 0, col[h])",
    "SUBSTITUTE(REPLACE(col[h], 1, 0, col[h]), 'x', col[h], 1)",
    "SLICE_REPL(col[h], 0, 0, REPLACE(col[h], 1, 0, col[h]))",
    "col[u] + REPT('x', 100000000)",
])
def test_growing_text_functions_are_refused_in_formulas(engine, formula):
    df = growth_frame()
    with pytest.raises(ValueError, match="longer than 100000000 characters"):
        if engine == "pandas":
            TableCraftC._step_run_formula(df, formula_step(formula))
        else:
            dd = pytest.importorskip("dask.dataframe")
            import dask
            with warnings.catch_warnings(), dask.config.set({"dataframe.convert-string": False}):
                warnings.simplefilter("ignore")
                out = TableCraftC._step_run_formula(dd.from_pandas(df, npartitions=1), formula_step(formula))
                out.compute(scheduler="sync")
    assert list(df) == ["s", "w", "h", "t", "u"]


@pytest.mark.parametrize("formula", ["col[f] % 1", "'%0*d' % (N(150000000), 1)", "'%0150000000d' % 1"])
def test_text_formatting_is_bounded_on_dask(formula):
    dd = pytest.importorskip("dask.dataframe")
    import dask
    with dask.config.set({"dataframe.convert-string": False}):  # texts stay objects, as on pandas
        df = dd.from_pandas(frame(), npartitions=2)
        with pytest.raises(ValueError, match="longer than 100000000 characters|too large"):
            TableCraftC._step_run_formula(df, formula_step(formula))["r"].compute()


def test_vectorised_functions_take_the_frames_own_row_count():
    df = frame()
    with pytest.raises(RuntimeError, match="not supported: Call"):
        TableCraftC._step_run_formula(df, formula_step("TableCraftC2.trv_left_fast('PANDAS', 3000000000, 'x', 1)"))
    assert "r" not in df


@pytest.mark.parametrize("formula, expected", [
    ("col[s] * 2", ["xx", "yy", "zz"]), ("col[a] * 2 ** 3", [8.0, 16.0, 24.0]), ("N(2) ** 10 + col[a]", [1025.0, 1026.0, 1027.0]),
    ("(N(1) << 3) + col[a]", [9.0, 10.0, 11.0]), ("col[s] * 2 if FACT(1) else 0", ["xx", "yy", "zz"]),
    ("col[s] + '-' + col[s]", ["x-x", "y-y", "z-z"]), ("'ab' * N(2) + col[s]", ["ababx", "ababy", "ababz"]),
    ("col[a] % 2", [1.0, 0.0, 1.0]), ("-col[a] % 2", [1.0, 0.0, 1.0]), ("N(-7) % 3 + col[a]", [3.0, 4.0, 5.0]),
    ("'%03d|%s' % (N(7), col[s])", ["007|x", "007|y", "007|z"]), ("(col[s] + '-%03d') % 4", ["x-004", "y-004", "z-004"]),
])
def test_guarded_operators_give_the_plain_results(formula, expected):
    df = frame()
    TableCraftC._step_run_formula(df, formula_step(formula))
    assert df["r"].tolist() == expected



# The rewriting alone used to build the text, and each road then built it
# again; the peak memory of a fresh interpreter shows nothing near its size
# (300 MB) is taken before the refusal.
MEMORY = """
import resource, sys
import pandas as pd
sys.path.insert(0, "tests/dataprep/tablecraft")
from tablecraft_support import make_step
from tarvenacore.tablecraft import TableCraftC
df = pd.DataFrame({"s": ["x", "y"], "f": ["%0300000000d", "%d"]})
run = {
    "rewrite": lambda: TableCraftC._convert_to_pandas_function("PANDAS", 2, "'%0300000000d' % 1", True),
    "column": lambda: TableCraftC._step_run_formula(df, make_step("RUN_FORMULA", NEW_COLUMN_NAME="r",
                                                                  FORMULA_EXPRESSION="col[f] % 1")),
    "filter": lambda: TableCraftC._step_run_filter(df, make_step("RUN_FILTER", FILTER_EXPRESSION="col[f] % 1 == 'x'")),
}[ROAD]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    run()
    print("built")
except ValueError:
    print("refused")
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("road", ["rewrite", "column", "filter"])
def test_text_formatting_is_refused_before_the_text_is_built(run_py, road):
    outcome, grown_mb = run_py(MEMORY.replace("ROAD", repr(road))).check().stdout.split()
    assert outcome == "refused"
    assert int(grown_mb) < 100
