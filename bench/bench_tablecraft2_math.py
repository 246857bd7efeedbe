"""tablecraft2 math formulas against the natural numpy / pandas / Python way.

Vectorised forms run on 1e6 rows with 10% missing values, columns of one
frame (they share its index, as the columns a formula reads do); every form
again on 300,000 rows; then as a user meets them (300,000 rows, 10% missing,
float and nullable integer columns, called directly and run as a formula step)
against numpy on the same rows; per-row forms are called once per row, so
their call cost is set against a plain Python function of the same body.
Prints our time, the reference time and the ratio (below 1.0 means ours is
faster). Not a test: figures vary with the machine.
`--forms` and `--user` run one table alone.
"""
from __future__ import annotations

import sys
import timeit
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from benchutil import best_pair  # noqa: E402
from tarvenacore.steps import Step, StepParam, StepType  # noqa: E402
from tarvenacore.tablecraft import TableCraftC  # noqa: E402
from tarvenacore.tablecraft2 import TableCraftC2 as T  # noqa: E402

N = 1_000_000
rng = np.random.default_rng(0)


LABELS = pd.Index(np.arange(N) * 2)  # a filtered frame: index not 0..n-1, one for all its columns


def with_missing(values):
    values = values.astype(float)
    values[rng.random(N) < 0.1] = np.nan
    return pd.Series(values, index=LABELS)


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
    whole = a.fillna(0.5)  # each row's whole number of a NaN is refused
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
        row("ISEVEN(int col) vs col % 2 == 0", lambda: T.trv_iseven_fast(E, N, ints), lambda: ints % 2 == 0)
        row("ISODD(int col) vs col % 2 != 0", lambda: T.trv_isodd_fast(E, N, ints), lambda: ints % 2 != 0)
        row("ROUND(col, 2) vs np.round(col, 2)", lambda: T.trv_round_fast(E, N, a, 2), lambda: np.round(a, 2))
        row("TRUNC(col, 2) vs np.trunc(100.0 * col) / 100.0", lambda: T.trv_trunc_fast(E, N, a, 2),
            lambda: np.trunc(100.0 * a) / 100.0)
        row("INT vs np.trunc(col), none missing", lambda: T.trv_int_fast(E, N, whole), lambda: np.trunc(whole))
        row("INT2(int col) vs np.trunc(col.astype(float)).astype(int)", lambda: T.trv_int2_fast(E, N, ints),
            lambda: np.trunc(ints.astype(float)).astype(int))
        row("FLOOR2 vs np.floor, none missing", lambda: T.trv_floor2_fast(E, N, whole), lambda: np.floor(whole))
        row("REPLACE_EMPTY_NUM vs col.fillna(0)", lambda: T.trv_replace_empty_num_fast(E, N, a, 0),
            lambda: a.fillna(0))


def on_values(fn, a, b):
    return pd.Series(fn(a.to_numpy(), b.to_numpy()), index=a.index)


# numpy's float functions the forms are: numpy's function of the value on both roads
FLOAT_FORMS = {"sin", "cos", "tan", "asin", "acos", "atan", "degrees", "radians", "sinh", "cosh", "tanh", "arcsinh",
               "arccosh", "arctanh", "exp", "ln", "log2", "log10", "sqrt", "cbrt"}
NUMPY_NAMES = {"asin": "arcsin", "acos": "arccos", "atan": "arctan", "ln": "log"}


def numpys_values(name, fn, args, n):
    """For a float form: whether it gave numpy's values of the column, bit for bit (it must, on every machine)."""
    if name not in FLOAT_FORMS:
        return ""
    ours = np.asarray(fn("PANDAS", n, *args), dtype=float)
    numpys = np.asarray(getattr(np, NUMPY_NAMES.get(name, name))(args[0]), dtype=float)
    return "   numpy's values" if ours.tobytes() == numpys.tobytes() else "   NOT numpy's values"


def every_form(n=300_000):
    """Each vectorised MATH form against the numpy / pandas expression its steps name, at a size where
    the fixed cost of a call still shows (a filtered frame: index not 0..n-1)."""
    print(f"\nevery vectorised MATH form, {n:,} rows (ours vs the expression of its steps; at most 1.1 wanted)")
    x, y, z = a.iloc[:n], b.iloc[:n], c.iloc[:n]
    # each row's whole number of a NaN is refused: the rounding forms take a column without missing values
    w = x.fillna(0.5)
    p, i, t = pos.iloc[:n], ints.iloc[:n], texts.iloc[:n].fillna("0")
    i32 = i.astype("int32")
    unit = x / 1000
    cases = {
        "abs": (x, lambda: np.absolute(x)), "sign": (x, lambda: np.sign(x)), "negative": (x, lambda: np.negative(x)),
        "sqrt": (p, lambda: np.sqrt(p)), "square": (x, lambda: np.square(x)), "cbrt": (x, lambda: np.cbrt(x)),
        "sqrtpi": (p, lambda: np.sqrt(p * np.pi)), "exp": (unit, lambda: np.exp(unit)), "ln": (p, lambda: np.log(p)),
        "log2": (p, lambda: np.log2(p)), "log10": (p, lambda: np.log10(p)),
        "log": (p, lambda: np.log(p) / np.log(10)),
        "sin": (x, lambda: np.sin(x)), "cos": (x, lambda: np.cos(x)), "tan": (x, lambda: np.tan(x)),
        "cot": (x, lambda: 1 / np.tan(x)), "asin": (unit, lambda: np.arcsin(unit)),
        "acos": (unit, lambda: np.arccos(unit)), "atan": (x, lambda: np.arctan(x)),
        "acot": (x, lambda: np.pi / 2 - np.arctan(x)), "degrees": (x, lambda: np.degrees(x)),
        "radians": (x, lambda: np.radians(x)), "sinh": (unit, lambda: np.sinh(unit)),
        "cosh": (unit, lambda: np.cosh(unit)), "tanh": (x, lambda: np.tanh(x)),
        "arcsinh": (x, lambda: np.arcsinh(x)), "arccosh": (p, lambda: np.arccosh(p)),
        "arctanh": (unit, lambda: np.arctanh(unit)), "ceiling2": (w, lambda: np.ceil(w)),
        "floor2": (w, lambda: np.floor(w)), "fix": (w, lambda: np.fix(w)), "around": (w, lambda: np.around(w)),
        "int": (w, lambda: np.trunc(np.array(w))),
        "int2": (i, lambda: np.trunc(np.array(i).astype(float)).astype(int)),
        "iseven": (i, lambda: i % 2 == 0), "isodd": (i, lambda: i % 2 != 0),
        "value": (t, lambda: np.array(t).astype(float)), "float": (t, lambda: np.array(t).astype(float)),
        "isnumber": (x, lambda: char_isnumber(x)),
    }
    extra = {
        "replace_empty_num": ((x, 0), lambda: np.nan_to_num(x, True, 0)),
        "round": ((x, 2), lambda: np.round(x, 2)), "trunc": ((x, 2), lambda: np.trunc(100.0 * x) / 100.0),
        "mod": ((x, 7), lambda: np.mod(x, 7)), "quotient": ((x, 7), lambda: np.divmod(x, 7)[0]),
        "power": ((x, 2), lambda: np.power(x, 2)),
        "power int": ((i, 2), lambda: np.power(i, 2)), "square int": ((i,), lambda: np.square(i)),
        "power int32": ((i32, 2), lambda: np.power(i32, 2)),
        # two columns: numpy on their values, labelled as the result must be
        # (numpy's own call on two Series copies both to align them)
        "add": ((x, y), lambda: on_values(np.add, x, y)),
        "subtract": ((x, y), lambda: on_values(np.subtract, x, y)),
        "multiply": ((x, y), lambda: on_values(np.multiply, x, y)),
        "divide": ((x, y), lambda: on_values(np.divide, x, y)),
        "remainder": ((x, y), lambda: on_values(np.remainder, x, y)),
        "hypot": ((x, y), lambda: on_values(np.hypot, x, y)),
        "heaviside": ((x, y), lambda: on_values(np.heaviside, x, y)),
        "gcd": ((i, i), lambda: on_values(np.gcd, i, i)), "lcm": ((i, i), lambda: on_values(np.lcm, i, i)),
        # integers exact or refused: the check fused into the pass, against numpy's wrapping int64 loop
        "add int": ((i, i), lambda: on_values(np.add, i, i)),
        "subtract int": ((i, i), lambda: on_values(np.subtract, i, i)),
        "multiply int": ((i, i), lambda: on_values(np.multiply, i, i)),
        "abs int": ((i,), lambda: np.absolute(i)), "negative int": ((i,), lambda: np.negative(i)),
        "sum": ((x, y, z), lambda: np.sum([x, y, z], axis=0, dtype="float")),
        "product": ((x, y, z), lambda: np.prod([x, y, z], axis=0, dtype="float")),
        "nansum": ((x, y, z), lambda: np.nansum([x, y, z], axis=0, dtype="float")),
        "nanprod": ((x, y, z), lambda: np.nanprod([x, y, z], axis=0, dtype="float")),
        "pi": ((), lambda: np.pi), "create_indices": ((), lambda: np.indices((n, 1))[0]),
    }
    table = {k: ((v[0],), v[1]) for k, v in cases.items()} | extra
    worst = 0.0
    with np.errstate(all="ignore"):
        for name, (args, ref) in table.items():
            fn = getattr(T, f"trv_{name.split()[0]}_fast")
            # called as a formula calls it: a form of the engine and the row count alone takes no unpacked tail
            ours = (lambda: fn("PANDAS", n, *args)) if args else (lambda: fn("PANDAS", n))
            # enough calls a round to rise above the clock's own cost (a form of constants alone takes nanoseconds)
            once = timeit.timeit(ours, number=1)
            t_ours, t_ref = best_pair(ours, ref, repeat=7, number=max(5, min(200_000, int(2e-3 / max(once, 1e-9)))))
            ratio = t_ours / t_ref
            worst = max(worst, ratio)
            print(f"{name.upper():<20} {t_ours * 1e3:9.3f} ms {t_ref * 1e3:9.3f} ms   ratio {ratio:5.2f}"
                  f"{'   over 1.1' if ratio > 1.1 else ''}{numpys_values(name, fn, args, n)}")
    # the operators of a formula on int64 columns, through their guards
    operators = {
        "col + col": (lambda: T._guard_add(i, i), lambda: i + i),
        "col - 1": (lambda: T._guard_sub(i, 1), lambda: i - 1),
        "col * 2": (lambda: T._guard_mul(i, 2), lambda: i * 2),
        "col ** 2": (lambda: T._guard_pow(i, 2), lambda: i ** 2),
        "-col": (lambda: T._guard_neg(i), lambda: -i),
    }
    for name, (ours, ref) in operators.items():
        t_ours, t_ref = best_pair(ours, ref, repeat=7, number=5)
        ratio = t_ours / t_ref
        worst = max(worst, ratio)
        print(f"{name.upper():<20} {t_ours * 1e3:9.3f} ms {t_ref * 1e3:9.3f} ms   ratio {ratio:5.2f}"
              f"{'   over 1.1' if ratio > 1.1 else ''}")
    print(f"highest ratio {worst:.2f}")


def as_a_user(n=300_000):
    """What a user meets: a frame of `n` rows left by a filter, 10% of each column but W missing (floats holding NaN,
    nullable integers holding NA), each form called on the frame's columns directly and run as a formula step,
    against numpy on the same rows as numpy holds them (a nullable integer column as floats with NaN). The step
    and its reference both assign the result to the frame. At most 1.1 wanted."""
    r = np.random.default_rng(5)
    miss = r.random(n) < 0.1

    def floats(v):
        v = v.astype(float)
        v[miss] = np.nan
        return v

    def nullable(v):
        return pd.array(np.where(miss, None, v), dtype="Int64")

    frame = pd.DataFrame({
        "F": floats(r.normal(0, 100, n)), "G": floats(r.normal(0, 100, n)), "W": r.normal(0, 100, n),
        "P": floats(np.abs(r.normal(0, 100, n)) + 1), "U": floats(r.uniform(-1, 1, n)),
        "I": nullable(r.integers(-1000, 1000, n)), "J": nullable(r.integers(-1000, 1000, n)),
        "K": nullable(r.integers(1, 1000, n)), "X": r.random(n) < 0.5, "Y": r.random(n) < 0.5,
    }, index=np.arange(n) * 2)

    # the same rows as numpy holds them, made once
    data = {c: frame[c].to_numpy(dtype="float64", na_value=np.nan) if frame[c].dtype == "Int64"
            else frame[c].to_numpy() for c in frame.columns}

    def ref1(fn):
        return lambda cols: fn(data[cols[0]])

    def ref2(fn):
        return lambda cols: fn(data[cols[0]], data[cols[1]])

    log10 = np.log(10)
    cases = [
        ("LOG", ("P",), (10,), lambda cols: np.log(data[cols[0]]) / log10),
        ("LOG", ("K",), (10,), lambda cols: np.log(data[cols[0]]) / log10),
        ("LN", ("P",), (), ref1(np.log)), ("LOG10", ("P",), (), ref1(np.log10)),
        ("EXP", ("U",), (), ref1(np.exp)), ("SIN", ("F",), (), ref1(np.sin)),
        ("COT", ("F",), (), lambda cols: 1 / np.tan(data[cols[0]])),
        ("ACOT", ("F",), (), lambda cols: np.pi / 2 - np.arctan(data[cols[0]])),
        ("SQRT", ("P",), (), ref1(np.sqrt)), ("SQRT", ("K",), (), ref1(np.sqrt)),
        ("SQRTPI", ("P",), (), lambda cols: np.sqrt(data[cols[0]] * np.pi)),
        ("SQUARE", ("F",), (), ref1(np.square)), ("SQUARE", ("I",), (), ref1(np.square)),
        ("ABS", ("F",), (), ref1(np.absolute)), ("ABS", ("I",), (), ref1(np.absolute)),
        ("SIGN", ("F",), (), ref1(np.sign)), ("NEGATIVE", ("I",), (), ref1(np.negative)),
        ("CEILING2", ("W",), (), ref1(np.ceil)), ("POWER", ("F",), (2,), lambda cols: np.power(data[cols[0]], 2)),
        ("MOD", ("F",), (7,), lambda cols: np.mod(data[cols[0]], 7)),
        # a nullable integer column rounded to hundreds, against pandas' own rounding of it
        ("ROUND", ("I",), (-2,), lambda cols: frame[cols[0]].round(-2)),
        ("ADD", ("F", "G"), (), ref2(np.add)), ("ADD", ("I", "J"), (), ref2(np.add)),
        ("SUBTRACT", ("I", "J"), (), ref2(np.subtract)),
        ("MULTIPLY", ("F", "G"), (), ref2(np.multiply)), ("MULTIPLY", ("I", "J"), (), ref2(np.multiply)),
        ("DIVIDE", ("F", "G"), (), ref2(np.divide)), ("HYPOT", ("F", "G"), (), ref2(np.hypot)),
        ("XOR", ("F", "G"), (), ref2(np.logical_xor)), ("XOR", ("X", "Y"), (), ref2(np.logical_xor)),
    ]
    print(f"\nas a user calls them: {n:,} rows, 10% missing (F, G, P, U: floats; W: floats, none missing;"
          " I, J, K: nullable integers; X, Y: booleans); ours / numpy on the data, at most 1.1 wanted")
    print(f"{'form':<24} {'call':>9} {'numpy':>9} {'ratio':>6}   {'step':>9} {'numpy':>9} {'ratio':>6}")
    worst = 0.0
    with np.errstate(all="ignore"):
        for name, names, consts, ref in cases:
            cols = [frame[c] for c in names]
            fn = getattr(T, f"trv_{name.lower()}_fast")
            t_call, t_ref = best_pair(lambda: fn("PANDAS", n, *cols, *consts), lambda: ref(names), repeat=7, number=5)
            formula = f"{name}({', '.join([f'col[{c}]' for c in names] + [repr(k) for k in consts])})"
            step = formula_step(formula)
            ours, plain = frame.copy(), frame.copy()

            def assign():
                plain["r"] = ref(names)

            t_step, t_assign = best_pair(lambda: TableCraftC._step_run_formula(ours, step), assign, repeat=7, number=5)
            worst = max(worst, t_call / t_ref, t_step / t_assign)
            flag = "   over 1.1" if max(t_call / t_ref, t_step / t_assign) > 1.1 else ""
            print(f"{formula:<24} {t_call * 1e3:6.3f} ms {t_ref * 1e3:6.3f} ms {t_call / t_ref:6.2f}   "
                  f"{t_step * 1e3:6.3f} ms {t_assign * 1e3:6.3f} ms {t_step / t_assign:6.2f}{flag}")
    print(f"highest ratio {worst:.2f}")


def formula_step(formula):
    step = Step()
    step.step_type = StepType.RUN_FORMULA
    step.step_params = {StepParam.NEW_COLUMN_NAME: "r", StepParam.FORMULA_EXPRESSION: formula}
    return step


class Plain:
    """The same bodies as plain Python static functions, reached as class attributes like ours."""

    @staticmethod
    def add(n1, n2):
        return n1 + n2

    # numpy's function of the value's float, as ours (which also keeps numpy's warnings off for the row)
    @staticmethod
    def sin(n):
        return float(np.sin(float(n)))

    @staticmethod
    def log(n, b=10):
        return float(np.log(float(n))) / float(np.log(float(b)))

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
    if sys.argv[1:] == ["--forms"]:
        every_form()
    elif sys.argv[1:] == ["--user"]:
        as_a_user()
    else:
        vectorised()
        every_form()
        as_a_user()
        per_row()
