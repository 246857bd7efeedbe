"""Formula and filter steps on Spark (local mode): each formula run as a
RUN_FORMULA step on a pandas-on-Spark frame and its column brought back, each
filter as a RUN_FILTER step and its rows brought back, with this tree's code
(each pandas batch runs the formula or the filter as pandas does) against the
same step with another tree's build, in a child process of its own.

    python3 bench/bench_tablecraft_spark_formula.py [OTHER_TREE]

TABLECRAFT_BENCH_SPARK_ROWS changes the size (default 100,000 rows).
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


def main():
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
