"""computekit calls against the same logic written in plain Python.

Prints, per case, our time, the plain-Python time and their ratio (below 1.0
means ours is faster). Not a test: figures vary with the machine.
"""
from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from benchutil import best  # noqa: E402
from tarvenacore.computekit import DataFrameUtil, SparkHelper  # noqa: E402

ALL_TARGETS = 1_048_577  # every target from 0 MB to 1 TB


def plain_memory_request(target_total_mb: int) -> int:
    """The executor memory rule as a plain loop over the candidates."""
    overhead_factor = 0.1
    min_overhead_mb = 384
    if target_total_mb < min_overhead_mb:
        return min_overhead_mb
    overhead_mb = int(target_total_mb * overhead_factor)
    if overhead_mb < min_overhead_mb:
        mem_to_request = target_total_mb - min_overhead_mb
    else:
        mem_to_request = 0
        distance = 1000000000
        for try_mem_to_request in range(min_overhead_mb, target_total_mb - min_overhead_mb):
            spark_will_request_mem = try_mem_to_request + int(try_mem_to_request * 0.1)
            new_distance = abs(spark_will_request_mem - target_total_mb)
            if new_distance < distance:
                distance = new_distance
                mem_to_request = try_mem_to_request
            else:
                break
    return min(mem_to_request, target_total_mb - min_overhead_mb)


def report(name, ours, plain, note=""):
    print(f"{name:<56} ours {ours * 1e3:10.2f} ms   plain {plain * 1e3:12.2f} ms{note}   ratio {ours / plain:.2e}")


def wide_frame(columns: int) -> pd.DataFrame:
    rng = np.random.default_rng(3)
    quarter = columns // 4
    df = pd.concat([
        pd.DataFrame(rng.integers(0, 9, size=(3, quarter))),
        pd.DataFrame(rng.random((3, quarter)), dtype="float32"),
        pd.DataFrame([["a"] * quarter] * 3, dtype="object"),
        pd.DataFrame([[np.datetime64("2024-01-01")] * quarter] * 3),
    ], axis=1, ignore_index=True)
    df.columns = [f"col_{i}" for i in range(columns)]
    return df


def main():
    memory_request = SparkHelper._calculate_spark_memory_request

    # The plain loop walks about target / 1.1 candidates, so it cannot run for
    # every target in reasonable time: both run on the same spread of targets,
    # and ours also runs on all of them.
    sample = list(range(0, ALL_TARGETS, 16384))
    assert [memory_request(t) for t in sample] == [plain_memory_request(t) for t in sample]
    ours_sample = best(lambda: [memory_request(t) for t in sample])
    plain_sample = best(lambda: [plain_memory_request(t) for t in sample], repeat=1)
    report(f"memory request, {len(sample)} targets spread over 0..1 TB", ours_sample, plain_sample)
    ours_all = best(lambda: [memory_request(t) for t in range(ALL_TARGETS)])
    plain_all = plain_sample / len(sample) * ALL_TARGETS
    report(f"memory request, all {ALL_TARGETS:,} targets", ours_all, plain_all, " (est.)")

    df = wide_frame(100_000)
    assert DataFrameUtil.get_df_dtype_dict(df) == {k: v.name for k, v in df.dtypes.items()}
    report("get_df_dtype_dict, 100,000 columns",
           best(lambda: DataFrameUtil.get_df_dtype_dict(df)),
           best(lambda: {k: v.name for k, v in df.dtypes.items()}))
    dtypes = DataFrameUtil.get_df_dtype_dict(df)

    def plain_split(d):
        types, dates = {}, None
        for k, v in d.items():
            if v.startswith("datetime"):
                if dates is None:
                    dates = []
                dates.append(k)
            else:
                types[k] = v
        return types, dates

    assert DataFrameUtil.split_dates(dtypes) == plain_split(dtypes)
    report("split_dates, 100,000 columns",
           best(lambda: DataFrameUtil.split_dates(dtypes)), best(lambda: plain_split(dtypes)))


if __name__ == "__main__":
    main()
