"""Formula and filter steps on Spark (local mode): each formula run as a
RUN_FORMULA step on a pandas-on-Spark frame and its column brought back, each
filter as a RUN_FILTER step and its rows brought back, with this tree's code
(each pandas batch runs the formula or the filter as pandas does) against the
same step with another tree's build, in a child process of its own.

    python3 bench/bench_tablecraft_spark_formula.py [OTHER_TREE]

TABLECRAFT_BENCH_SPARK_ROWS changes the size (default 100,000 rows).

    python3 bench/bench_tablecraft_spark_formula.py --side-by-side

runs each step side by side with what a Spark user writes by hand (local[2], 2,000,000 rows in 8 partitions,
median of 3, each result consumed by an aggregate on the executors, nothing brought to the driver): the step on
the batches alone, the step on its translated road where its table has one, Spark SQL of the same expression
and a hand-written pandas UDF.
"""
import json
import os
import subprocess
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ROWS = int(os.environ.get("TABLECRAFT_BENCH_SPARK_ROWS", "100000"))
FORMULAS = ["col[B] * 2 + col[A]", "ROUND(col[B], 1)", "UPPER(col[T])", "CONCAT(col[C], '-', col[A])",
            "CONTAINS(col[T], 'a[iï]ve|St')", "LEN(TRIM(col[T]))", "IF(col[A] > 5, col[B], 0)"]
FILTERS = ["col[A] > 5", "col[B] * 2 - col[A] < 0", "col[T].contains('a[iï]ve')", "col[C] != 'x' and col[A] % 3 == 1"]


def measure(tree):
    """Best of three seconds per formula on this process's tree (None where the formula raises)."""
    sys.path[:0] = [str(tree), str(tree / "tests")]
    os.chdir(tree)  # Spark's Python workers import the package from the working folder
    warnings.simplefilter("ignore")
    import numpy as np
    import pandas as pd
    import pyspark.pandas as ps
    from sparklocal import local_session
    from tarvenacore.steps import Step, StepParam, StepType
    from tarvenacore.tablecraft import TableCraftC
    local_session().sparkContext.setLogLevel("ERROR")
    rng = np.random.default_rng(7)
    pdf = pd.DataFrame({"A": rng.integers(0, 12, ROWS), "B": rng.normal(size=ROWS),
                        "C": rng.choice(["x", "y", "z"], ROWS),
                        "T": rng.choice(["  Straße ", "naïve café", "plain text", "İstanbul"], ROWS)})
    out = {}
    for formula in FORMULAS + FILTERS:
        step = Step()
        filtering = formula in FILTERS
        step.step_type = StepType.RUN_FILTER if filtering else StepType.RUN_FORMULA
        step.step_params = ({StepParam.FILTER_EXPRESSION: formula} if filtering else
                            {StepParam.NEW_COLUMN_NAME: "r", StepParam.FORMULA_EXPRESSION: formula})
        times = []
        try:
            for _ in range(3):
                df = ps.from_pandas(pdf)
                start = time.perf_counter()
                if filtering:
                    TableCraftC._step_run_filter(df, step).to_pandas()
                else:
                    TableCraftC._step_run_formula(df, step)["r"].to_pandas()
                times.append(time.perf_counter() - start)
            out[formula] = min(times)
        except Exception as e:  # noqa: BLE001 - the older code raises on some formulas
            out[formula] = f"{type(e).__name__}"
    return out


SIDE_ROWS = 2_000_000
# (name, our step's kind and text, Spark SQL's column or condition, the pandas UDF's work on one batch)
SIDE = [
    ("ROUND(col[price] * col[qty], 2)", "formula", lambda F: F.round(F.col("price") * F.col("qty"), 2),
     lambda b: (b.price * b.qty).round(2)),
    ("col[price] * col[qty] + 1", "formula", lambda F: F.col("price") * F.col("qty") + 1,
     lambda b: b.price * b.qty + 1),
    ("IF(col[price] > 50, col[qty], 0)", "formula", lambda F: F.when(F.col("price") > 50, F.col("qty")).otherwise(0.0),
     lambda b: b.qty.where(b.price > 50, 0.0)),
    ("UPPER(TRIM(col[name]))", "formula", lambda F: F.upper(F.trim(F.col("name"))), lambda b: b.name.str.strip().str.upper()),
    ("col[price] * col[qty] > 1000", "filter", lambda F: "price * qty > 1000", lambda b: b[b.price * b.qty > 1000]),
    ("col[price] != 5 and col[qty] >= 2", "filter", lambda F: "(price != 5 OR price IS NULL) AND qty >= 2",
     lambda b: b[(b.price != 5) & (b.qty >= 2)]),
]


def side_by_side():
    """Seconds (median of 3) of each road for each SIDE row."""
    sys.path[:0] = [str(ROOT), str(ROOT / "tests")]
    os.chdir(ROOT)
    warnings.simplefilter("ignore")
    import statistics
    import numpy as np
    import pandas as pd
    import pyspark.pandas as ps
    import pyspark.sql.functions as F
    from pyspark.sql import SparkSession
    from tarvenacore.steps import Step, StepParam, StepType
    from tarvenacore.tablecraft import TableCraftC
    spark = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.sql.shuffle.partitions", "8").config("spark.driver.memory", "2g")
             .config("spark.executorEnv.PYTHONPATH", str(ROOT)).getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    rng = np.random.default_rng(7)
    pdf = pd.DataFrame({"price": rng.uniform(0, 100, SIDE_ROWS).round(2), "qty": rng.integers(1, 40, SIDE_ROWS) * 1.0,
                        "name": rng.choice(["  apple ", "pear", " plum", "fig  "], SIDE_ROWS)})
    sdf = spark.createDataFrame(pdf).repartition(8).cache()
    sdf.count()
    psdf = sdf.pandas_api()

    def median(run):
        times = []
        for _ in range(3):
            start = time.perf_counter()
            run()
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    def consume(frame, column=None):
        # an aggregate on the executors: every row's value computed, one row brought back
        if column is None:
            return frame.count()
        return frame.agg(F.count(F.col(column)), F.max(F.col(column))).collect()

    out = {}
    for text, kind, sql, udf in SIDE:
        step = Step()
        if kind == "filter":
            step.step_type = StepType.RUN_FILTER
            step.step_params = {StepParam.FILTER_EXPRESSION: text}
        else:
            step.step_type = StepType.RUN_FORMULA
            step.step_params = {StepParam.NEW_COLUMN_NAME: "r", StepParam.FORMULA_EXPRESSION: text}

        def ours():
            if kind == "filter":
                return consume(TableCraftC._step_run_filter(psdf, step).spark.frame())
            return consume(TableCraftC._step_run_formula(psdf.copy(), step).spark.frame(), "r")

        row = {}
        for road in ("batches", "table"):
            TableCraftC._spark_translation_road(road)
            row[road] = median(ours)
        TableCraftC._spark_translation_road("table")
        if kind == "filter":
            row["sql"] = median(lambda: consume(sdf.filter(sql(F))))
            schema = sdf.schema
            row["udf"] = median(lambda: consume(sdf.mapInPandas(lambda it: (udf(b) for b in it), schema)))
        else:
            row["sql"] = median(lambda: consume(sdf.select(sql(F).alias("r")), "r"))
            if "name" in text:
                made = F.pandas_udf(lambda n: udf(pd.DataFrame({"name": n})), "string")
                args = ["name"]
            else:
                made = F.pandas_udf(lambda p, q: udf(pd.DataFrame({"price": p, "qty": q})), "double")
                args = ["price", "qty"]
            row["udf"] = median(lambda: consume(sdf.select(made(*args).alias("r")), "r"))
        out[text] = row
    return out


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--side-by-side-child":
        print(json.dumps(side_by_side()))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--side-by-side":
        child = subprocess.run([sys.executable, __file__, "--side-by-side-child"], capture_output=True, text=True,
                               check=True)
        rows = json.loads(child.stdout.strip().splitlines()[-1])
        print(f"Spark steps side by side, local[2], {SIDE_ROWS:,} rows, 8 partitions, median of 3 (seconds):")
        print(f"  {'step':38s} {'batches':>8s} {'ours':>8s} {'SQL':>8s} {'UDF':>8s}  ours/SQL  ours/UDF")
        for text, r in rows.items():
            print(f"  {text:38s} {r['batches']:8.2f} {r['table']:8.2f} {r['sql']:8.2f} {r['udf']:8.2f}"
                  f"  {r['table'] / r['sql']:8.2f}  {r['table'] / r['udf']:8.2f}")
        return
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        print(json.dumps(measure(Path(sys.argv[2]))))
        return
    other = Path(sys.argv[1]) if len(sys.argv) > 1 else None
    runs = {}
    for name, tree in [("ours", ROOT), ("other", other)]:
        if tree is None:
            continue
        child = subprocess.run([sys.executable, __file__, "--child", str(tree)], capture_output=True, text=True,
                               check=True)
        runs[name] = json.loads(child.stdout.strip().splitlines()[-1])
    print(f"Spark formula and filter steps, {ROWS} rows, best of 3 (step and column or rows brought back):")

    def shown(t):
        return f"{t * 1e3:8.0f} ms" if isinstance(t, float) else f"{t:>11s}"

    for formula in FORMULAS + FILTERS:
        ours = runs["ours"][formula]
        line = f"  {formula:30s} ours {shown(ours)}"
        if "other" in runs:
            old = runs["other"][formula]
            line += f", other tree {shown(old)}"
            if isinstance(old, float) and isinstance(ours, float):
                line += f", ratio {ours / old:.2f}"
        print(line)

if __name__ == "__main__":
    main()
