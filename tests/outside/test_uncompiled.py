"""SQL steps: SQLUtil.prepare_sql_table_name with SQLHelper.run_sql over duckdb."""
from __future__ import annotations

import pytest

pd = pytest.importorskip("pandas")
duckdb = pytest.importorskip("duckdb")

from tarvenacore.uncompiled import SQLHelper  # noqa: E402
from tarvenacore.util import SQLUtil  # noqa: E402

FRAME = pd.DataFrame({"Sales": [10, 20, 30], "region": ["n", "s", "n"]})


def run(sql, table_name, frame=FRAME):
    prepared = SQLUtil.prepare_sql_table_name(sql=sql, table_name=table_name)
    return SQLHelper.run_sql(query=duckdb.query, table__4__sql=frame, sql=prepared)


@pytest.mark.parametrize("sql, table_name, expected", [
    ("SELECT * FROM sales WHERE Sales > 10", "sales", {"Sales": [20, 30], "region": ["s", "n"]}),
    ("select region, sum(Sales) s from SALES group by region order by region", "Sales",
     {"region": ["n", "s"], "s": [40, 20]}),
    ('SELECT "my data".Sales FROM "my data" LIMIT 1', "my data", {"Sales": [10]}),
    ("-- leading comment\nWITH n AS (SELECT * FROM t WHERE region = 'n') SELECT count(*) c FROM n",
     "t", {"c": [2]}),
    ("WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 2) "
     "SELECT count(*) c FROM r, t", "t", {"c": [6]}),
    ('SELECT count(*) c FROM "5"', 5, {"c": [3]}),  # a table name given as a number
    ("SELECT 'FROM t' AS s FROM t LIMIT 1", "t", {"s": ["FROM t"]}),
    ("SELECT Sales FROM Sales WHERE Sales = 20", "Sales", {"Sales": [20]}),
    ("SELECT * FROM table__4__sql LIMIT 1", "table__4__sql", {"Sales": [10], "region": ["n"]}),
])
def test_table_name_stands_for_the_frame(sql, table_name, expected):
    result = run(sql, table_name)
    assert isinstance(result, pd.DataFrame)
    assert result.to_dict("list") == expected


def test_frame_is_not_changed():
    before = FRAME.copy()
    run("SELECT Sales * 2 AS d FROM t", "t")
    pd.testing.assert_frame_equal(FRAME, before)


def test_query_errors_reach_the_caller():
    with pytest.raises(duckdb.Error):
        run("SELECT nope FROM t", "t")
