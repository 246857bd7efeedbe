"""Code that must stay plain Python source: running an SQL step with duckdb,
whose query function finds data frames among the local variables of the
function that calls it.
"""
from __future__ import annotations

__all__ = ["SQLHelper"]


class SQLHelper:
    """Runs the SQL text of an SQL step over the step's frame."""

    @staticmethod
    def run_sql(query, table__4__sql, sql):
        """Run `sql` (prepared by `SQLUtil.prepare_sql_table_name`) and return the result frame.

        `query` is duckdb's module-level query function. The frame is the
        local variable `table__4__sql` of this function, where duckdb's
        replacement scan finds it by name.

        - a pandas frame is queried as it is; the result is a pandas frame;
        - a Spark frame is registered as the temporary view "table__4__sql"
          of its session and `sql` runs in Spark; the result is a Spark frame;
        - any other frame with `compute()` (Dask) is computed to pandas,
          queried, and the result comes back as a Dask frame with as many
          partitions as the input had.
        """
        if hasattr(table__4__sql, "createOrReplaceTempView") and hasattr(table__4__sql, "sparkSession"):
            table__4__sql.createOrReplaceTempView("table__4__sql")
            return table__4__sql.sparkSession.sql(sql)
        if hasattr(table__4__sql, "compute") and hasattr(table__4__sql, "npartitions"):
            npartitions = table__4__sql.npartitions
            table__4__sql = table__4__sql.compute()  # noqa: F841 - read by duckdb by name
            result = query(sql).df()
            # (the package's one road to Dask frames: object columns stay as they are)
            from tarvenacore.tablecraft import _dask_from_pandas

            return _dask_from_pandas(result, max(1, npartitions))
        return query(sql).df()
