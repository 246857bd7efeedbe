"""Formula and filter steps on Spark (local[2]) side by side with what a Spark
user writes by hand for the same step: a pandas UDF over the columns the step
reads (pandas_udf) and Spark SQL's own expression. Each step is built on a frame of
2,000,000 rows in 8 partitions (cached), then fed to one action that computes
every row of the result (a write to Spark's "noop" sink); the time shown is the
median of 3 runs of the action. Besides: the time to build the step (no
action; the first build, and the median of 3, which take a step's pandas UDF
made before where it has one) and the Spark jobs its building started, and
how much the driver's Python memory grew over the whole run.

    python3 bench/bench_tablecraft_spark_formula.py [TREE]

TREE: another tree of the package to run the steps with (its build), this one by default.

TABLECRAFT_BENCH_SPARK_ROWS changes the size (default 2,000,000 rows).
"""
import os
import resource
import statistics
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
ROWS = int(os.environ.get("TABLECRAFT_BENCH_SPARK_ROWS", "2000000"))
PARTITIONS = 8


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2 ** 20


def main():
    sys.path[:0] = [str(ROOT), str(ROOT / "tests")]
    os.chdir(ROOT)  # Spark's Python workers import the package from the working folder
    warnings.simplefilter("ignore")
    import pandas as pd
    from pyspark.sql import SparkSession, functions as F
    from pyspark.sql.functions import pandas_udf
    from tarvenacore.steps import Step, StepParam, StepType
    from tarvenacore.tablecraft import TableCraftC

    spark = (SparkSession.builder.master("local[2]").appName("bench-spark-formula")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false").config("spark.driver.host", "127.0.0.1")
             .config("spark.driver.bindAddress", "127.0.0.1").config("spark.sql.shuffle.partitions", "2")
             .config("spark.driver.memory", "2g").config("spark.executorEnv.PYTHONPATH", str(ROOT))
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    tracker = spark.sparkContext.statusTracker()
    names = F.array(*[F.lit(n) for n in ["  alpha ", "beta", " gamma delta ", "epsilon  ", "zeta"]])
    generated = (spark.range(0, ROWS, numPartitions=PARTITIONS)
                 .select(F.round(F.rand(7) * 100, 2).alias("price"), (F.rand(8) * 50).cast("long").alias("qty"),
                         F.element_at(names, (F.col("id") % 5 + 1).cast("int")).alias("name")))
    # the frame with its index, cached once: ours reads it as a pandas-on-Spark frame, the others as a Spark frame
    psdf = generated.pandas_api().spark.cache()
    sdf = psdf.spark.frame(index_col="index")
    sdf.count()
    before_mb = rss_mb()

    def sink(frame):
        frame.write.format("noop").mode("overwrite").save()

    def timed(action):
        times = []
        for _ in range(3):
            start = time.perf_counter()
            action()
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    def step_of(kind, text):
        step = Step()
        step.step_type = kind
        step.step_params = ({StepParam.FILTER_EXPRESSION: text} if kind == StepType.RUN_FILTER else
                            {StepParam.NEW_COLUMN_NAME: "r", StepParam.FORMULA_EXPRESSION: text})
        return step

    @pandas_udf("double")
    def udf_round(price: pd.Series, qty: pd.Series) -> pd.Series:
        return (price * qty).round(2)

    @pandas_udf("string")
    def udf_upper(name: pd.Series) -> pd.Series:
        return name.str.strip().str.upper()

    @pandas_udf("boolean")
    def udf_filter(price: pd.Series, qty: pd.Series) -> pd.Series:
        return price * qty > 1000

    @pandas_udf("boolean")
    def udf_keep(price: pd.Series, qty: pd.Series) -> pd.Series:
        return (price != 5) & (qty >= 2)

    cases = [
        ("ROUND(col[price] * col[qty], 2)", StepType.RUN_FORMULA,
         lambda: sdf.withColumn("r", udf_round("price", "qty")),
         lambda: sdf.withColumn("r", F.round(F.col("price") * F.col("qty"), 2))),
        ("UPPER(TRIM(col[name]))", StepType.RUN_FORMULA,
         lambda: sdf.withColumn("r", udf_upper("name")),
         lambda: sdf.withColumn("r", F.upper(F.trim(F.col("name"))))),
        ("col[price] * col[qty] > 1000", StepType.RUN_FILTER,
         lambda: sdf.filter(udf_filter("price", "qty")),
         lambda: sdf.filter("price * qty > 1000")),
        ("col[price] != 5 and col[qty] >= 2", StepType.RUN_FILTER,
         lambda: sdf.filter(udf_keep("price", "qty")),
         lambda: sdf.filter("price != 5 and qty >= 2")),
    ]
    print(f"Spark steps, local[2], {ROWS:,} rows, {PARTITIONS} partitions, median of 3 (a noop write of every row):")
    print(f"  {'step':38s} {'ours':>8s} {'pandas UDF':>11s} {'Spark SQL':>10s} {'vs UDF':>7s} {'vs SQL':>7s}"
          f" {'1st build':>9s} {'build':>8s} {'jobs':>5s}")
    for text, kind, udf, sql in cases:
        group = f"bench-{abs(hash(text))}"
        spark.sparkContext.setJobGroup(group, "step build")
        step = step_of(kind, text)
        builds = []
        for _ in range(3):
            start = time.perf_counter()
            out = (TableCraftC._step_run_filter(psdf, step) if kind == StepType.RUN_FILTER
                   else TableCraftC._step_run_formula(psdf.copy(), step))
            builds.append(time.perf_counter() - start)
        built_jobs = len(tracker.getJobIdsForGroup(group))
        spark.sparkContext.setJobGroup("bench-actions", "actions")
        frame = out.spark.frame()
        t_ours = timed(lambda: sink(frame))
        t_udf = timed(lambda: sink(udf()))
        t_sql = timed(lambda: sink(sql()))
        name = ("filter " if kind == StepType.RUN_FILTER else "") + text
        print(f"  {name:38s} {t_ours * 1e3:6.0f}ms {t_udf * 1e3:9.0f}ms {t_sql * 1e3:8.0f}ms"
              f" {t_ours / t_udf:6.2f}x {t_ours / t_sql:6.2f}x {builds[0] * 1e3:7.0f}ms"
              f" {statistics.median(builds) * 1e3:6.0f}ms"
              f" {built_jobs / 3:5.1f}")
    print(f"  driver's Python memory grew by {rss_mb() - before_mb:.0f} MB over the run")
    spark.stop()


if __name__ == "__main__":
    main()
