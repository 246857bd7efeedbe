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
