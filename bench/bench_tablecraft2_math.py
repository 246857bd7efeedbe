"""tablecraft2 math formulas against the natural numpy / pandas / Python way.

Vectorised forms run on 1e6 rows with 10% missing values; per-row forms are
called once per row, so their call cost is set against a plain Python
function of the same body. Prints our time, the reference time and the ratio
(below 1.0 means ours is faster). Not a test: figures vary with the machine.
"""
from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from benchutil import best_pair  # noqa: E402
from tarvenacore.tablecraft2 import TableCraftC2 as T  # noqa: E402

N = 1_000_000
rng = np.random.default_rng(0)


def with_missing(values):
    values = values.astype(float)
    values[rng.random(N) < 0.1] = np.nan
    return pd.Series(values, index=np.arange(N) * 2)  # a filtered frame: index not 0..n-1


a = with_missing(rng.normal(0, 100, N))
b = with_missing(rng.normal(0, 100, N))
c = with_missing(rng.normal(0, 100, N))
pos = a.abs() + 1
ints = pd.Series(rng.integers(-1000, 1000, N), index=a.index)
texts = pd.Series([repr(float(v)) for v in np.round(rng.normal(0, 1000, N), 3)], index=a.index)
texts[rng.random(N) < 0.1] = None
mixed = pd.Series([repr(float(v)) if i % 3 else float(v) for i, v in enumerate(rng.normal(0, 1e5, N))])


def row(label, ours, ref, number=3):
    t_ours, t_ref = best_pair(ours, ref, number=number)
    print(f"{label:<44} {t_ours * 1e3:9.2f} ms {t_ref * 1e3:9.2f} ms   ratio {t_ours / t_ref:5.2f}")


def char_isnumber(col):
    arr = np.char.array(col)
    for s in (b",", b".", b"-", b"E", b"e"):
        arr = arr.replace(s, b"")
    return arr.isdigit()


def vectorised():
    print(f"vectorised forms, {N:,} rows, 10% missing (ours vs the natural expression)")
    E = "PANDAS"
    with np.errstate(all="ignore"):
        row("ABS vs np.absolute", lambda: T.trv_abs_fast(E, N, a), lambda: np.absolute(a))
        row("SIN vs np.sin", lambda: T.trv_sin_fast(E, N, a), lambda: np.sin(a))
        row("LOG(col, 10) vs np.log(col)/np.log(10)", lambda: T.trv_log_fast(E, N, pos),
            lambda: np.log(pos) / np.log(10))
        row("ADD vs np.add(dtype=float)", lambda: T.trv_add_fast(E, N, a, b),
            lambda: np.add(a, b, dtype="float"))
        row("SUM(a, b, c) vs a + b + c", lambda: T.trv_sum_fast(E, N, a, b, c), lambda: a + b + c)
        row("SUM(a, b, c) vs np.sum([a,b,c], axis=0)", lambda: T.trv_sum_fast(E, N, a, b, c),
            lambda: np.sum([a, b, c], axis=0, dtype="float"))
        row("SUM(a, b, 5) vs a + b + 5", lambda: T.trv_sum_fast(E, N, a, b, 5), lambda: a + b + 5)
        row("NANSUM(a, b, c) vs np.nansum([a,b,c], axis=0)", lambda: T.trv_nansum_fast(E, N, a, b, c),
            lambda: np.nansum([a, b, c], axis=0, dtype="float"))
        row("NANSUM(a, b, c) vs frame.sum(axis=1)", lambda: T.trv_nansum_fast(E, N, a, b, c),
            lambda: pd.concat([a, b, c], axis=1).sum(axis=1))
        row("PRODUCT(a, b, c) vs a * b * c", lambda: T.trv_product_fast(E, N, a, b, c), lambda: a * b * c)
        row("NANPROD(a, b) vs np.nanprod([a,b], axis=0)", lambda: T.trv_nanprod_fast(E, N, a, b),
            lambda: np.nanprod([a, b], axis=0, dtype="float"))
        row("ISNUMBER(float col) vs np.char way", lambda: T.trv_isnumber_fast(E, N, a),
            lambda: char_isnumber(a), number=1)
        row("ISNUMBER(mixed col) vs np.char way", lambda: T.trv_isnumber_fast(E, N, mixed),
            lambda: char_isnumber(mixed), number=1)
        row("VALUE(text col) vs col.astype(float)", lambda: T.trv_value_fast(E, N, texts),
            lambda: texts.astype(float), number=1)
        row("ISEVEN(float col) vs col % 2 == 0", lambda: T.trv_iseven_fast(E, N, a), lambda: a % 2 == 0)
        row("ISODD(int col) vs col % 2 != 0", lambda: T.trv_isodd_fast(E, N, ints), lambda: ints % 2 != 0)
        row("ROUND(col, 2) vs np.round(col, 2)", lambda: T.trv_round_fast(E, N, a, 2), lambda: np.round(a, 2))
        row("TRUNC(col, 2) vs np.trunc(100.0 * col) / 100.0", lambda: T.trv_trunc_fast(E, N, a, 2),
            lambda: np.trunc(100.0 * a) / 100.0)
        row("INT vs np.trunc(col)", lambda: T.trv_int_fast(E, N, a), lambda: np.trunc(a))
        row("INT2(int col) vs np.trunc(col.astype(float)).astype(int)", lambda: T.trv_int2_fast(E, N, ints),
            lambda: np.trunc(ints.astype(float)).astype(int))
        row("FLOOR2 vs np.floor", lambda: T.trv_floor2_fast(E, N, a), lambda: np.floor(a))
        row("REPLACE_EMPTY_NUM vs col.fillna(0)", lambda: T.trv_replace_empty_num_fast(E, N, a, 0),
            lambda: a.fillna(0))


class Plain:
    """The same bodies as plain Python static functions, reached as class attributes like ours."""

    @staticmethod
    def add(n1, n2):
        return n1 + n2

    @staticmethod
    def sin(n):
        return math.sin(n)

    @staticmethod
    def log(n, b=10):
        return math.log(n, b)

    @staticmethod
    def total(*args):
        acc = 0
        for v in args:
            acc += v
        return acc

    @staticmethod
    def iseven(n):
        if type(n) is not int:
            raise TypeError("n")
        return n % 2 == 0

    @staticmethod
    def sign(n):
        if n > 0:
            return 1
        if n < 0:
            return -1
        return 0


class Builtin:
    abs = staticmethod(abs)


def per_row():
    print("\nper-row call cost (ours vs a plain Python static function of the same body)")
    P = Plain
    K = 1_000_000
    cases = [
        ("ADD(2, 3)", lambda: T.trv_add(2, 3), lambda: P.add(2, 3)),
        ("SIN(0.5)", lambda: T.trv_sin(0.5), lambda: P.sin(0.5)),
        ("LOG(100) with the default base", lambda: T.trv_log(100), lambda: P.log(100)),
        ("LOG(n=8, b=2) by keyword", lambda: T.trv_log(n=8, b=2), lambda: P.log(n=8, b=2)),
        ("SUM(1, 2, 3)", lambda: T.trv_sum(1, 2, 3), lambda: P.total(1, 2, 3)),
        ("ISEVEN(4), type checked", lambda: T.trv_iseven(4), lambda: P.iseven(4)),
        ("SIGN(-2.5)", lambda: T.trv_sign(-2.5), lambda: P.sign(-2.5)),
        ("ABS(-3) vs the builtin abs as a static attribute", lambda: T.trv_abs(-3), lambda: Builtin.abs(-3)),
        ("ABS(-3) vs the builtin abs, a global name", lambda: T.trv_abs(-3), lambda: abs(-3)),
    ]
    for label, ours, ref in cases:
        t_ours, t_ref = best_pair(ours, ref, number=K)
        print(f"{label:<50} {t_ours * 1e9:9.1f} ns {t_ref * 1e9:9.1f} ns   ratio {t_ours / t_ref:5.2f}")


if __name__ == "__main__":
    vectorised()
    per_row()
