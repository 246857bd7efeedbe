"""Same steps, same results: every step kind runs on the same small frames on
pandas, on Dask (a local cluster) and on the pandas API on Spark (one local
session, 127.0.0.1, UI off), and the frames must be equal wherever the engine
supports the step. Where an engine's library cannot make the step's calls,
the library's error comes back and the input frame is unchanged."""
from __future__ import annotations

import warnings

import pandas as pd
import pytest

from tablecraft_support import b64, make_step
from tarvenacore.api_base import InMemoryConnConf
from tarvenacore.tablecraft import TableCraftC

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

run = TableCraftC().run_step

# Index deliberately not 0..n-1: the index-matching steps must keep rows aligned.
BASE = pd.DataFrame({"k": [1, 2, 3, 4], "g": ["b", "a", "b", "a"], "v": [4.0, None, 2.0, 1.0],
                     "s": ["a b", "c d e", "f", "g h"], "t": ["1", "2", "3", "4"],
                     "d": pd.to_datetime(["2024-01-01", "2024-01-01", "2024-01-02", "2024-01-03"])},
                    index=[7, 3, 9, 1])
RIGHT = pd.DataFrame({"rk": [1, 2, 5], "w": ["x", "y", "z"]})

# kind -> (step builder, rows compared without regard to order)
CASES = {
    "DELETE_COLUMNS": (lambda: make_step("DELETE_COLUMNS", COLUMN_LIST=["s", "t"]), False),
    "RENAME_COLUMN": (lambda: make_step("RENAME_COLUMN", FROM_COLUMN_NAME="g", TO_COLUMN_NAME="gg"), False),
    "RENAME_COLUMNS": (lambda: make_step("RENAME_COLUMNS", COLUMNS_DICT={"g": "a", "v": "b"}), False),
    "CHANGE_COLUMN_TYPE-Integer": (lambda: make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="t", COLUMN_TYPE="Integer"),
                                   False),
    "CHANGE_COLUMN_TYPE-Text": (lambda: make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Text"), False),
    "CHANGE_COLUMN_TYPE-Decimal": (lambda: make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="t", COLUMN_TYPE="Decimal"),
                                   False),
    "CHANGE_COLUMN_TYPE-DateTime": (lambda: make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="s", COLUMN_TYPE="DateTime"),
                                    False),
    "CHANGE_COLUMN_TYPE-Boolean": (lambda: make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Boolean"),
                                   False),
    "SORT": (lambda: make_step("SORT", COLUMN_LIST=["v"], ASCENDING_LIST=[False]), False),
    "GROUP_BY": (lambda: make_step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"k": ["sum", "max"]}), True),
    "TIME_SAMPLE": (lambda: make_step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="d", TIME_SAMPLE_SUMMARY_COL="k",
                                      TIME_SAMPLE_AGG_METHOD="sum", TIME_SAMPLE_FREQUENCY="1D"), False),
    "ONE_HOT": (lambda: make_step("ONE_HOT", COLUMN_NAME="g", COLUMN_PREFIX="p"), False),
    "CATEGORICAL_MAP": (lambda: make_step("CATEGORICAL_MAP", COLUMN_NAME="g", COLUMN_SUFFIX="c"), False),
    "SPLIT_COLUMN": (lambda: make_step("SPLIT_COLUMN", COLUMN_NAME="s", SPLIT_USING=" ", NUMBER_OF_SPLITS=2), False),
    "HANDLE_MISSING-average": (lambda: make_step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average",
                                                 COLUMN_LIST=["v", "g"]), False),
    "HANDLE_MISSING-delete": (lambda: make_step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete"), False),
    "HANDLE_MISSING-custom": (lambda: make_step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom",
                                                COLUMN_LIST=["v"], HANDLE_MISSING_CUSTOM_VALUE="9"), False),
    "UPDATE_VALUES": (lambda: make_step("UPDATE_VALUES", COLUMN_NAME="g", OLD_VALUE="a", NEW_VALUE="z"), False),
    "UPDATE_VALUES-fill": (lambda: make_step("UPDATE_VALUES", COLUMN_NAME="v", OLD_VALUE=None, NEW_VALUE="0"), False),
    "RUN_FORMULA-vectorised": (lambda: make_step("RUN_FORMULA", NEW_COLUMN_NAME="f",
                                                 FORMULA_EXPRESSION="ABS(col[v]) + col[k] * 2"), False),
    "RUN_FORMULA-operators": (lambda: make_step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[k] * 2 - 1"),
                              False),
    "RUN_FORMULA-per-row": (lambda: make_step("RUN_FORMULA", NEW_COLUMN_NAME="f",
                                              FORMULA_EXPRESSION="FACT(col[k]) + 1"), False),
    "RUN_FILTER": (lambda: make_step("RUN_FILTER", FILTER_EXPRESSION="col[k] > 1 and (col[v] >= 2 or col[g] == 'a')"),
                   False),
    "RUN_FILTER-blank": (lambda: make_step("RUN_FILTER", FILTER_EXPRESSION="col[v]  !=  BLANK"), False),
    "RUN_FILTER-text": (lambda: make_step("RUN_FILTER", FILTER_EXPRESSION="col[s].contains('d')"), False),
    "JOIN": (None, True),  # built per engine: the right frame is of the left frame's engine
    "RUN_SQL": (lambda: make_step("RUN_SQL", CODE_BLOCK=b64("SELECT g, sum(k) AS n FROM t GROUP BY g"),
                                  TABLE_NAME="t"), True),
}

# Steps whose calls an engine's library does not offer (the library's error is expected).
UNSUPPORTED = {
    ("TIME_SAMPLE", "dask"): TypeError,  # Dask's resample has no `on`
    ("TIME_SAMPLE", "spark"): AttributeError,  # pandas-on-Spark's `on` takes a column, not a name
}


@pytest.fixture(scope="module")
def dask_client():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                           dashboard_address=None)
        client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def to_engine(frame, engine):
    if engine == "dask":
        return dd.from_pandas(frame.copy(), npartitions=2)
    if engine == "spark":
        import pyspark.pandas as ps
        return ps.from_pandas(frame.copy())
    return frame.copy()


def to_pandas(frame):
    if hasattr(frame, "compute"):
        frame = frame.compute()
    if hasattr(frame, "to_pandas"):
        frame = frame.to_pandas()
    return frame


def build(case, engine):
    if case == "JOIN":
        return make_step("JOIN", CONN_CONF=InMemoryConnConf(df=to_engine(RIGHT, engine)), LEFT_KEY_COLUMN_NAME="k",
                         RIGHT_KEY_COLUMN_NAME="rk", JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r",
                         JOIN_SUMMARY_COLUMN=False)
    return CASES[case][0]()


def comparable(frame, unordered, case):
    frame = to_pandas(frame)
    if unordered:
        return frame.sort_values(list(frame.columns)).reset_index(drop=True)
    if case == "SORT":
        return frame.reset_index(drop=True)
    return frame.sort_index()


@pytest.mark.parametrize("engine", ["dask", pytest.param("spark", marks=pytest.mark.spark)])
@pytest.mark.parametrize("case", list(CASES))
def test_same_results_on_every_engine(request, case, engine, capsys):
    request.getfixturevalue("dask_client" if engine == "dask" else "spark")
    unordered = CASES[case][1]
    expected = run(BASE.copy(), build(case, "pandas")) if (case, engine) not in UNSUPPORTED else None
    frame = to_engine(BASE, engine)
    if expected is None:
        with pytest.raises(UNSUPPORTED[(case, engine)]):
            run(frame, build(case, engine))
        pd.testing.assert_frame_equal(to_pandas(frame).sort_index(), BASE.sort_index(), check_dtype=False,
                                      check_index_type=False)
        return
    got = run(frame, build(case, engine))
    pd.testing.assert_frame_equal(comparable(got, unordered, case), comparable(expected, unordered, case),
                                  check_dtype=False, check_categorical=False, check_index_type=False,
                                  check_column_type=False)


def test_engine_specific_behaviour(dask_client, spark, capsys):
    import pyspark.pandas as ps
    with pytest.raises(NotImplementedError):
        run(to_engine(BASE, "dask"), make_step("SORT", COLUMN_LIST=["g", "v"]))
    out = to_pandas(run(to_engine(BASE, "spark"), make_step("SORT", COLUMN_LIST=["g", "v"],
                                                               ASCENDING_LIST=[True, False])))
    assert list(out.index) == [1, 3, 7, 9]
    hot = run(to_engine(BASE, "dask"), make_step("ONE_HOT", COLUMN_NAME="g", COLUMN_PREFIX="p"))
    assert str(hot.dtypes["g"]) == "category" and str(hot.dtypes["s"]) == "category"
    run(to_engine(BASE, "spark"), make_step("ONE_HOT", COLUMN_NAME="g", COLUMN_PREFIX="p"))
    assert ps.get_option("compute.ops_on_diff_frames") is True
    cross = make_step("JOIN", CONN_CONF=InMemoryConnConf(df=to_engine(RIGHT, "spark")), LEFT_KEY_COLUMN_NAME="k",
                      RIGHT_KEY_COLUMN_NAME="rk", JOIN_TECHNIQUE="cross", JOIN_SUFFIX_FOR_OVERLAP="_r",
                      JOIN_SUMMARY_COLUMN=True)
    capsys.readouterr()
    joined = to_pandas(run(to_engine(BASE, "spark"), cross))
    assert len(joined) == 12 and "_join_summary" not in joined and "_merge" not in joined
    assert capsys.readouterr().out == "Cross join is experimental and might not work.\n"
    sql = run(to_engine(BASE, "dask"), make_step("RUN_SQL", CODE_BLOCK=b64("SELECT k FROM t"), TABLE_NAME="t"))
    assert isinstance(sql, dd.DataFrame) and sql.npartitions == 2


def test_save_writes_one_csv_file_on_every_engine(dask_client, spark, tmp_path):
    from tarvenacore.api_base import LocalFileConnConf
    frame = BASE[["k", "g"]]
    texts = {}
    for engine in ("pandas", "dask", "spark"):
        target = tmp_path / f"{engine}.csv"
        target.write_text("old")
        run(to_engine(frame, engine), make_step("SAVE", CONN_CONF=LocalFileConnConf(file_path=str(target))))
        texts[engine] = target.read_text()
    assert texts["pandas"] == "k,g\n1,b\n2,a\n3,b\n4,a\n"
    assert texts["dask"].splitlines()[0] == "k,g"
    assert sorted(texts["dask"].splitlines()) == sorted(texts["pandas"].splitlines())
    assert sorted(texts["spark"].splitlines()) == sorted(texts["pandas"].splitlines())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dask.csv", "pandas.csv", "spark.csv"]


def test_spark_reads_the_checked_filter_only(spark):
    # Spark SQL escapes quotes with a backslash: a Python text constant holding quotes stays one text there
    hostile = ("col[k] > 0 and '''a' <> 'b' and java_method('java.lang.System','setProperty','trv.p','ran') "
               "is null and 'c' <> 'd''' != 'z'")
    out = to_pandas(run(to_engine(BASE, "spark"), make_step("RUN_FILTER", FILTER_EXPRESSION=hostile)))
    assert spark.sparkContext._jvm.java.lang.System.getProperty("trv.p") is None
    assert sorted(out.index) == sorted(BASE.index)
    quoted = to_pandas(run(to_engine(BASE, "spark"),
                           make_step("RUN_FILTER", FILTER_EXPRESSION="col[g] != 'it\\'s \\\\' and col[k] < 3")))
    assert sorted(quoted.index) == [3, 7]


@pytest.mark.parametrize("columns, formula, expected", [
    ({"A": [3, 4, 0]}, "FACT(col[A])", [6.0, 24.0, 1.0]),  # numpy integers reach FACT as int
    ({"A": [3, 4, 0], "B": [1.5, -0.5, 0.0]}, "col[A] * 2 + ABS(col[B])", [7.5, 8.5, 0.0]),  # no whole row count
])
def test_formulas_on_dask(dask_client, columns, formula, expected):
    frame = dd.from_pandas(pd.DataFrame(columns), npartitions=2)
    out = run(frame, make_step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula))
    assert isinstance(out, dd.DataFrame)
    assert out.compute()["f"].tolist() == expected
