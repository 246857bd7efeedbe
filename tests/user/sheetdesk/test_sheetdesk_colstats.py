"""Column statistics (equal to pandas' describe plus numpy's histogram, float
columns computed natively) and the distinct values of a column."""
import numpy as np
import pandas as pd
import pytest

from early_zones import EARLY_ZONES
from tarvenacore.sheetdesk import WorksheetManager


def manager_of(df):
    m = WorksheetManager()
    m.sheetkit.df = df
    return m


def plain(df, col):
    stats = df[col].describe()
    arr = df[col].to_numpy()
    arr = arr[~np.isnan(arr)]
    return stats, np.histogram(arr)


def assert_plain(m, col, df_for_stat=None):
    s = m.get_col_stats(col)
    stats, (hist, edges) = plain(df_for_stat if df_for_stat is not None else m.sheetkit.df, col)
    pd.testing.assert_series_equal(s.stats, stats, check_exact=True)
    assert s.hist_values.dtype == hist.dtype and s.bin_edges.dtype == edges.dtype
    assert s.hist_values.tolist() == hist.tolist() and s.bin_edges.tolist() == edges.tolist()
    return s


def float_cases():
    rng = np.random.default_rng(3)
    out = {}
    for n in (1, 2, 7, 8, 9, 127, 128, 129, 1000, 4097, 250_001):
        a = rng.normal(size=n) * 10.0 ** rng.integers(-5, 9)
        if n > 4:
            a[rng.integers(0, n, n // 5)] = np.nan
        out[f"normal{n}"] = a
    out["constant"] = np.full(50, 5.0)
    out["all_missing"] = np.full(10, np.nan)
    out["empty"] = np.array([], dtype=float)
    out["steps"] = np.arange(101, dtype=float) / 10.0  # values on bin edges
    out["signed_zero"] = np.array([-0.0, 0.0, -0.0, 1e-320, -1e-320])
    return out


@pytest.mark.parametrize("name, values", list(float_cases().items()))
def test_float_columns_equal_the_plain_way(name, values):
    m = manager_of(pd.DataFrame({"v": values}))
    s = assert_plain(m, "v")
    assert s.col_name == "v" and s.is_boolean_field is False


def test_documented_float_shapes():
    m = manager_of(pd.DataFrame({"nan": [np.nan] * 3, "five": [5.0] * 3, "some": [1.0, np.nan, 3.0]}))
    s = m.get_col_stats("nan")
    assert s.stats["count"] == 0 and s.hist_values.tolist() == [0] * 10
    assert s.bin_edges[0] == 0.0 and s.bin_edges[-1] == 1.0
    five = m.get_col_stats("five")
    assert (five.bin_edges[0], five.bin_edges[-1]) == (4.5, 5.5)
    some = m.get_col_stats("some")
    assert some.stats["count"] == 2 and some.hist_values.sum() == 2


@pytest.mark.parametrize("values", [[1, 5, 2, 9], np.arange(1000, dtype="int32"), [1.5, 2.5]])
def test_other_numeric_columns(values):
    assert_plain(manager_of(pd.DataFrame({"v": values})), "v")


def test_boolean_column():
    df = pd.DataFrame({"b": [True, False, True, True]})
    m = manager_of(df)
    s = assert_plain(m, "b", pd.DataFrame({"b": df["b"].astype(int)}))
    assert s.is_boolean_field and s.stats["mean"] == 0.75
    assert s.hist_values.tolist() == [1] + [0] * 8 + [3]
    assert np.allclose(s.bin_edges, np.linspace(0, 1, 11)) and m.sheetkit.df["b"].dtype == bool


@pytest.mark.parametrize("df, col", [
    (pd.DataFrame({"t": ["a", "b"]}), "t"),
    (pd.DataFrame({"v": [1.0, np.inf]}), "v"),
    (pd.DataFrame({"v": [1e308, -1e308, np.nan]}), "v"),  # numpy refuses the range
    (pd.DataFrame({"v": [5e-324, 0.0]}), "v"),
    (pd.DataFrame({"v": [1.0]}), "missing"),
    (pd.DataFrame([[1.0, 2.0]], columns=["d", "d"]), "d"),
    (pd.DataFrame({"b": pd.array([True, None], dtype="boolean")}), "b"),
])
def test_no_statistics(core_logs, df, col):
    m = manager_of(df)
    assert m.get_col_stats(col) is None
    line = core_logs.lines("DEBUG")[-1]
    assert line == "Could not generate histogram for column " + col
    assert core_logs.entries[-1][2]  # with the trace


def test_no_frame_and_argument_kinds(core_logs):
    m = WorksheetManager()
    m.sheetkit.df = None
    assert m.get_col_stats("a") is None
    with pytest.raises(AssertionError):
        m.get_unique_values("a", 3)
    with pytest.raises(TypeError, match="col_name"):
        m.get_col_stats(5)
    with pytest.raises(TypeError, match="rows_to_return"):
        m.get_unique_values("a", True)


def test_unique_values():
    m = manager_of(pd.DataFrame({"c": ["a", None, "a", "b"], "d": [1.0, 1.0, 1.0, 1.0]}))
    assert m.get_unique_values("c", 10).tolist() == ["a", None, "b"]
    assert m.get_unique_values("c", 0).tolist() == [] and m.get_unique_values("c", -1).tolist() == ["a", None]
    assert m.get_unique_values_count("c") == 2 and m.get_unique_values_count(col_name="d") == 1
    with pytest.raises(KeyError):
        m.get_unique_values_count("missing")


def test_early_dates_of_zones_never_crash_the_statistics(run_py):
    action = """m.load_df(pd.DataFrame({"t": column, "n": [1.5, 2.5, None]}))
        print("out:", zone, unit, m.get_col_stats("t"), m.get_col_stats("n").stats["count"])"""
    out = run_py(EARLY_ZONES.replace("{action}", action), timeout=300).check().stdout.split("\n")
    assert [line.split()[-2:] for line in out if line.startswith("out:")] == [["None", "2.0"]] * 9
