"""Formula steps against the plain pandas way.

- per-row road: a formula whose function has no vectorised form, run as a
  RUN_FORMULA step on 1e5 rows, against `df.apply(axis=1)` calling the same
  library functions (goal: at least 10 times faster);
- vectorised road: a formula run as a step on 1e6 rows against the pandas
  expression it stands for (goal: at most 1.1 times).

TABLECRAFT_BENCH_ROW_ROWS and TABLECRAFT_BENCH_FAST_ROWS change the sizes.
"""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from benchutil import best  # noqa: E402
from tarvenacore.steps import Step, StepParam, StepType  # noqa: E402
from tarvenacore.tablecraft import TableCraftC  # noqa: E402
from tarvenacore.tablecraft2 import TableCraftC2  # noqa: E402

ROW_ROWS = int(os.environ.get("TABLECRAFT_BENCH_ROW_ROWS", "100000"))
FAST_ROWS = int(os.environ.get("TABLECRAFT_BENCH_FAST_ROWS", "1000000"))


def formula_step(formula):
    step = Step()
    step.step_type = StepType.RUN_FORMULA
    step.step_params = {StepParam.NEW_COLUMN_NAME: "r", StepParam.FORMULA_EXPRESSION: formula}
    return step


def frame(rows):
    rng = np.random.default_rng(7)
    df = pd.DataFrame({"A": rng.integers(0, 12, rows), "B": rng.normal(size=rows),
                       "C": rng.choice(["x", "y", "z"], rows),
                       "T": rng.choice(["  Straße\x07 ", "naïve\tcafé", "plain text", "İstanbul\x00"], rows)})
    return df[df.index % 10 != 3]  # a filtered frame: its index is not 0..n-1


def per_row(formula, row_fn):
    df = frame(ROW_ROWS)
    if TableCraftC._all_f_has_fast(formula):
        print(f"per row {formula}: every function has a vectorised form, so the step takes that road")
        return
    step = formula_step(formula)
    t_step = best(lambda: TableCraftC._step_run_formula(df, step))
    got = df["r"].copy()

    def apply():
        return df.apply(row_fn, axis=1)

    t_apply = best(apply, repeat=3)
    pd.testing.assert_series_equal(got, apply(), check_names=False, check_dtype=False)
    print(f"per row ({len(df)} rows) {formula}: step {t_step * 1e3:.1f} ms, df.apply(axis=1) "
          f"{t_apply * 1e3:.1f} ms, {t_apply / t_step:.1f}x faster (goal >= 10x)")


def vectorised(formula, expression):
    df = frame(FAST_ROWS)
    assert TableCraftC._all_f_has_fast(formula)
    step = formula_step(formula)
    t_step = best(lambda: TableCraftC._step_run_formula(df, step), repeat=9)
    got = df["r"].copy()

    def plain():
        df["r"] = expression(df)

    t_plain = best(plain, repeat=9)
    pd.testing.assert_series_equal(got, df["r"])
    print(f"vectorised ({len(df)} rows) {formula}: step {t_step * 1e3:.2f} ms, pandas expression "
          f"{t_plain * 1e3:.2f} ms, ratio {t_step / t_plain:.2f}x (goal <= 1.1x)")


if __name__ == "__main__":
    per_row('CONCAT(CLEAN(col[T]), "-", col[C])',
            lambda row: TableCraftC2.trv_concat(TableCraftC2.trv_clean(row["T"]), "-", row["C"]))
    per_row("FACT(col[A]) + ABS(col[B])",
            lambda row: TableCraftC2.trv_fact(row["A"]) + TableCraftC2.trv_abs(row["B"]))
    # operators only: the road itself (rewriting, checking, compiling, relabelling, assigning back)
    vectorised("(col[A] - 6) * 2 + col[B] / 3", lambda df: (df["A"] - 6) * 2 + df["B"] / 3)
    # with library functions: their own cost is part of the step
    vectorised("ABS(col[A] - 6) * 2 + ABS(col[B])", lambda df: (df["A"] - 6).abs() * 2 + df["B"].abs())
