"""tablecraft2 regular-expression formulas (CONTAINS, COUNTT, REPLACE2) against
pandas' `.str.contains` / `.str.count` / `.str.replace(regex=True)`, on 300,000
rows of mixed ASCII and Unicode text (each row its own object, 10% missing),
for object and "string" columns; then a catastrophic pattern, which RE2 runs
in linear time and the host's `re` in exponential time.

Prints our time, the pandas time and the ratio pandas / ours (above 1.0 means
ours is faster). Not a test: figures vary with the machine.
"""
from __future__ import annotations

import re
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from benchutil import best, best_pair  # noqa: E402
from tarvenacore.tablecraft2 import TableCraftC2 as T  # noqa: E402

N = 300_000
rng = np.random.default_rng(0)

ASCII = ["alpha 12", "Beta gamma", "  padded  ", "x.y.z", "Hello World 2024", "-42", "abc123", "they're 3rd",
         "MIXED case", "tab\tend", "aaaa", "z"]
UNICODE = ["straße ٣٤", "ΣΑΣ ΟΔΟΣ", "İstanbul", "ǆemal", "😀 smile", "e\u0301té", "日本語テキスト", "Ünïcödé 7",
           "ﬁne print", "\u3000wide\u3000"]


def column(dtype):
    pick = rng.random(N)
    words = np.where(pick < 0.75, np.array(ASCII, dtype=object)[rng.integers(0, len(ASCII), N)],
                     np.array(UNICODE, dtype=object)[rng.integers(0, len(UNICODE), N)])
    words = np.array([w + " " + str(i % 997) for i, w in enumerate(words)], dtype=object)
    words[rng.random(N) < 0.1] = None
    return pd.Series(words, dtype=dtype, index=np.arange(N) * 2)


def row(label, ours, ref):
    t_ours, t_ref = best_pair(ours, ref, repeat=3)
    print(f"{label:<40} {t_ours * 1e3:9.1f} ms {t_ref * 1e3:9.1f} ms   x{t_ref / t_ours:5.1f}")


def cases(col):
    E, n = "PANDAS", len(col)
    return [
        ("CONTAINS '\\d+'", lambda: T.trv_contains_fast(E, n, col, r"\d+"), lambda: col.str.contains(r"\d+")),
        ("CONTAINS '[A-Z]\\w+ \\d'", lambda: T.trv_contains_fast(E, n, col, r"[A-Z]\w+ \d"),
         lambda: col.str.contains(r"[A-Z]\w+ \d")),
        ("CONTAINS 'alpha|straße|smile'", lambda: T.trv_contains_fast(E, n, col, "alpha|straße|smile"),
         lambda: col.str.contains("alpha|straße|smile")),
        ("CONTAINS '9$'", lambda: T.trv_contains_fast(E, n, col, "9$"), lambda: col.str.contains("9$")),
        ("COUNTT '\\w+'", lambda: T.trv_countt_fast(E, n, col, r"\w+"), lambda: col.str.count(r"\w+")),
        ("COUNTT 'a*' (empty matches)", lambda: T.trv_countt_fast(E, n, col, "a*"), lambda: col.str.count("a*")),
        ("REPLACE2 '\\s+' -> '_'", lambda: T.trv_replace2_fast(E, n, col, r"\s+", "_"),
         lambda: col.str.replace(r"\s+", "_", regex=True)),
        ("REPLACE2 '(\\w)(\\d)' -> '\\2\\1'", lambda: T.trv_replace2_fast(E, n, col, r"(\w)(\d)", r"\2\1"),
         lambda: col.str.replace(r"(\w)(\d)", r"\2\1", regex=True)),
        ("REPLACE2 '\\bz' -> 'Z' (word boundary)", lambda: T.trv_replace2_fast(E, n, col, r"\bz", "Z"),
         lambda: col.str.replace(r"\bz", "Z", regex=True)),
    ]


def main():
    print(f"{'case':<40} {'ours':>12} {'pandas':>12}   ratio")
    for dtype in (object, "string"):
        col = column(dtype)
        print(f"-- {N:,} rows, dtype {col.dtype}")
        for label, ours, ref in cases(col):
            row(label, ours, ref)
    print("-- catastrophic pattern '(a+)+$'")
    evil = pd.Series(["a" * 30 + "b"] * N, dtype=object)
    t_ours = best(lambda: T.trv_contains_fast("PANDAS", N, evil, "(a+)+$"), repeat=3)
    start = time.perf_counter()
    re.search("(a+)+$", "a" * 22 + "b")
    t_one = time.perf_counter() - start
    print(f"ours, {N:,} rows of 30 a's and a b: {t_ours * 1e3:.1f} ms; "
          f"re, one row of 22 a's and a b: {t_one * 1e3:.1f} ms (doubling with each a)")


if __name__ == "__main__":
    main()
