"""tablecraft against the plain pandas / library way.

- the runner's overhead per step on a 1e6-row frame: run_step against calling
  the same pandas operation directly (goal: at most 1.05 times), for a few
  step kinds;
- compression of a 100 MB CSV payload by the prediction step's compressor
  against lz4.frame and zlib called directly (goal: not slower).

TABLECRAFT_BENCH_ROWS and TABLECRAFT_BENCH_MB change the sizes.
"""
import os
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import lz4.frame  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from benchutil import best  # noqa: E402
from tarvenacore.steps import Step, StepParam, StepType  # noqa: E402
from tarvenacore.tablecraft import TableCraftC  # noqa: E402

ROWS = int(os.environ.get("TABLECRAFT_BENCH_ROWS", "1000000"))
MB = int(os.environ.get("TABLECRAFT_BENCH_MB", "100"))


def step(kind, **params):
    s = Step()
    s.step_type = kind
    s.step_params = {getattr(StepParam, k): v for k, v in params.items()}
    return s


def runner_overhead():
    rng = np.random.default_rng(7)
    df = pd.DataFrame({"a": rng.integers(0, 1000, ROWS), "b": rng.random(ROWS),
                       "g": rng.integers(0, 50, ROWS).astype(str), "c": rng.random(ROWS)})
    runner = TableCraftC()
    cases = [
        ("DELETE_COLUMNS", step(StepType.DELETE_COLUMNS, COLUMN_LIST=["c"]), lambda: df.drop(columns=["c"])),
        ("RENAME_COLUMNS", step(StepType.RENAME_COLUMNS, COLUMNS_DICT={"a": "x"}),
         lambda: df.rename(columns={"a": "x"})),
        ("SORT", step(StepType.SORT, COLUMN_LIST=["a"]), lambda: df.sort_values(by=["a"])),
        ("GROUP_BY", step(StepType.GROUP_BY, COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"b": ["sum", "max"]}),
         None),
        ("HANDLE_MISSING delete", step(StepType.HANDLE_MISSING, HANDLE_MISSING_TECHNIQUE="delete"),
         lambda: df.dropna()),
    ]

    def plain_group_by():
        out = df.groupby(["g"]).agg({"b": ["sum", "max"]})
        out.columns = ["b_sum", "b_max"]
        return out.reset_index()

    print(f"runner overhead per step on {ROWS:,} rows (best of 7):")
    for name, s, plain in cases:
        plain = plain or plain_group_by
        t_plain = best(plain)
        t_step = best(lambda: runner.run_step(df, s))
        print(f"  {name:<22} pandas {t_plain * 1e3:8.2f} ms   run_step {t_step * 1e3:8.2f} ms   "
              f"ratio {t_step / t_plain:.3f}x (goal <= 1.05x)")


def compression():
    rng = np.random.default_rng(11)
    rows = MB * (1 << 20) // 24  # about 27 bytes a row, cut to MB below
    frame = pd.DataFrame({"id": np.arange(rows), "amount": rng.integers(0, 100000, rows),
                          "ratio": rng.random(rows).round(6), "label": rng.integers(0, 5003, rows)})
    payload = frame.to_csv(index=False).encode()[: MB << 20]
    print(f"compression of a {len(payload) / (1 << 20):.0f} MB CSV payload (best of 3):")
    for algo, direct in (("lz4", lz4.frame.compress), ("zlib", zlib.compress)):
        t_direct = best(lambda: direct(payload), repeat=3)
        t_ours = best(lambda: TableCraftC._compress_df(algo, payload), repeat=3)
        packed = TableCraftC._compress_df(algo, payload)
        t_back = best(lambda: TableCraftC._decompress_df(algo, packed), repeat=3)
        print(f"  {algo:<5} direct {t_direct:7.3f} s   _compress_df {t_ours:7.3f} s   ratio {t_ours / t_direct:.3f}x   "
              f"size {len(packed) / len(payload):.3f}   _decompress_df {t_back:.3f} s")


if __name__ == "__main__":
    runner_overhead()
    compression()
