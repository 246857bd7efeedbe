"""SQL step: duckdb over the frame registered under the step's table name."""
from __future__ import annotations

import binascii

import pandas as pd
import pytest

from tablecraft_support import b64, make_step
from tarvenacore.tablecraft import TableCraftC

run = TableCraftC().run_step


@pytest.fixture
def df():
    return pd.DataFrame({"a": [1, 2, 3], "t": ["x", "ü", "z"]})


def sql(text, table="sales", encoded=None):
    return make_step("RUN_SQL", CODE_BLOCK=encoded if encoded is not None else b64(text), TABLE_NAME=table)


def test_query_and_non_ascii(df):
    before = df.copy()
    out = run(df, sql("SELECT a * 10 AS b, t FROM sales WHERE t <> 'ü' ORDER BY a"))
    assert out.to_dict("list") == {"b": [10, 30], "t": ["x", "z"]}
    pd.testing.assert_frame_equal(df, before)
    out = run(df, sql("SELECT 'größe' AS g FROM \"Sales\" LIMIT 1"))
    assert out["g"][0] == "größe"


def test_number_table_name_and_noisy_base64(df):
    noisy = "\n".join(b64('SELECT count(*) AS n FROM "5"')[i:i + 8] for i in range(0, 40, 8)) + "\n!"
    assert run(df, sql(None, table=5, encoded=noisy))["n"][0] == 3


@pytest.mark.parametrize("name", ["x; DROP TABLE y", 'a"b', "read_csv('/etc/passwd')", "", "a b", "t" * 129])
def test_hostile_table_names(df, name):
    with pytest.raises(ValueError, match="is not a valid identifier"):
        run(df, sql("SELECT 1", table=name))


@pytest.mark.parametrize("query", ["SELECT * FROM read_csv('/etc/passwd')", "COPY sales TO '/tmp/leak.csv'",
                                   "INSTALL httpfs", "ATTACH '/tmp/other.db'"])
def test_no_file_or_network_access(df, query):
    import duckdb
    with pytest.raises(duckdb.Error):
        run(df, sql(query))


@pytest.mark.parametrize("step, exc", [
    (make_step("RUN_SQL", TABLE_NAME="t"), KeyError),
    (make_step("RUN_SQL", CODE_BLOCK="QUJD", ), KeyError),
    (sql(None, encoded="QUJ"), binascii.Error),
    (sql(None, encoded="gA=="), UnicodeDecodeError),
    (sql("SELECT nope FROM sales"), Exception),
])
def test_errors_leave_the_frame(df, step, exc):
    before = df.copy()
    with pytest.raises(exc):
        run(df, step)
    pd.testing.assert_frame_equal(df, before)


def test_the_sql_steps_dask_frame_keeps_its_object_columns():
    dd = pytest.importorskip("dask.dataframe")
    ddf = dd.from_pandas(pd.DataFrame({"a": [1, 2, 3], "t": ["x", None, "z"]}), npartitions=2)
    out = run(ddf, sql("SELECT a, t FROM sales ORDER BY a"))
    # (Dask's own setting would make the texts Arrow's strings)
    assert out.dtypes["t"] == object and out.compute()["t"].tolist() == ["x", None, "z"]


def test_every_dask_frame_the_package_makes_from_pandas_keeps_object_columns():
    import pathlib
    import re

    root = pathlib.Path(__file__).resolve().parents[3]
    sources = [*root.glob("src/**/*.cpp"), *root.glob("tarvenacore/*.py")]
    bypassing = []
    for path in sources:
        lines = path.read_text(encoding="utf-8").splitlines()
        for i, line in enumerate(lines):
            if "from_pandas" not in line or re.search(r"(cudf|pyspark\.pandas|ps)\"?\)?\.attr\(\"from_pandas|"
                                                      r"\bps\.from_pandas|pyarrow", line):
                continue
            window = "\n".join(lines[max(0, i - 12):i + 1])
            if "dask" in window and "dataframe.convert-string" not in window:
                bypassing.append(f"{path.relative_to(root)}:{i + 1}")
    assert not bypassing, bypassing
