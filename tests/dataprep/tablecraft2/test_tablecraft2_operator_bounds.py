"""The guarded "%" of formulas and filters: text formatting that would pass
the text bound is refused before it is built, whatever holds the format and
the arguments; everything else is the plain operator."""
import re

import numpy as np
import pandas as pd
import pytest

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2


def sixty():
    return "x" * 60_000_000


# (id, operands made when the case runs): large texts are made per case
REFUSED = [
    ("width", lambda: ("%0150000000d", 1)),
    ("bytes width", lambda: (b"%0150000000d", 1)),
    ("numpy scalars", lambda: (np.str_("%0150000000d"), np.int64(1))),
    ("numpy bytes precision", lambda: (np.bytes_(b"%.150000000f"), np.float64(1.5))),
    ("star width", lambda: ("%*d", (150_000_000, 1))),
    ("negative star width", lambda: ("%-*s", (-150_000_000, "x"))),
    ("star precision", lambda: ("%.*f", (150_000_000, 1.0))),
    ("two long texts", lambda: ("%s%s", (sixty(), sixty()))),
    ("one value by key twice", lambda: ("%(a)s%(a)s", {"a": sixty()})),
    ("escapes", lambda: ("%r", "\0" * 30_000_000)),
    ("ascii escapes", lambda: ("%a", "\u00e9" * 30_000_000)),
    ("shared items", lambda: ("%s", [["y" * 1_000_000] * 60] * 2)),
    ("bytes-like", lambda: (b"%s%s", (b"y" * 60_000_000, bytearray(b"y" * 60_000_000)))),
    ("object column", lambda: (pd.Series(["%d", "%0150000000d"], index=[7, 3]), 1)),
    ("string column", lambda: (pd.Series(["%d", "%0150000000d"], dtype="string"), 2)),
    ("object array", lambda: (np.array(["%s", b"%0150000000d"], dtype=object), 3)),
    ("column of arguments", lambda: (pd.Series(["%0*d", "%s"]), pd.Series([(150_000_000, 1), "x"]))),
    ("paired by label", lambda: (pd.Series(["%s", "%d"], index=[1, 2]), pd.Series([7, sixty() * 2], index=[2, 1]))),
    ("list of arguments", lambda: (pd.Series(["%s%s", "%s"]), [(sixty(), sixty()), "x"])),
]


@pytest.mark.parametrize("operands", [m for _, m in REFUSED], ids=[i for i, _ in REFUSED])
def test_formatting_past_the_bound_is_refused(operands):
    a, b = operands()
    with pytest.raises(ValueError, match="^The result of % would be longer than 100000000 characters$"):
        T._guard_mod(a, b)


def same(ours, plain):
    if isinstance(plain, pd.Series):
        pd.testing.assert_series_equal(ours, plain)
    elif isinstance(plain, np.ndarray):
        np.testing.assert_array_equal(ours, plain)
        assert ours.dtype == plain.dtype
    else:
        assert type(ours) is type(plain) and ours == plain


PLAIN = [
    ("conversions", lambda: ("%05d|%-4s|%.2f|%x|%c|%%", (42, "ab", 2.5, 255, 65))),
    ("bytes", lambda: (b"%05d|%s|%a", (7, b"xy", "\u00e9"))),
    ("keys", lambda: ("%(a)s-%(b)r", {"a": 1, "b": "q"})),
    ("repr and ascii", lambda: ("%s-%r-%a", ("\u00e9", "\u00e9", "\u00e9"))),
    ("printable repr", lambda: ("%r", "\u00e9" * 30_000_000)),  # written as it is, within the bound
    ("at the bound", lambda: ("%s%s", (sixty(), "y" * 40_000_000))),
    ("numpy scalars", lambda: (np.str_("%.3f"), np.float64(1.5))),
    ("column by column", lambda: (pd.Series(["%03d", "%s"], index=[5, 6]), pd.Series([7, "x"], index=[5, 6]))),
    ("objects", lambda: (pd.Series(["%03d", None, 4.5], dtype=object), 7)),
    ("string column", lambda: (pd.Series(["a%sb", "%d"], dtype="string"), 3)),
    ("object array", lambda: (np.array(["%s", "%s!"], dtype=object), ("x", "y"))),
    ("float column", lambda: (pd.Series([-3.5, 4.0, 7.0], index=[2, 4, 6]), 2)),
    ("int column", lambda: (pd.Series([5, -5]), -3)),
    ("int array", lambda: (np.array([5, -7]), 3)),
    ("ints", lambda: (-7, 3)), ("floats", lambda: (7.5, -2)), ("numpy int", lambda: (np.int64(-7), 3)),
]


@pytest.mark.parametrize("operands", [m for _, m in PLAIN], ids=[i for i, _ in PLAIN])
def test_everything_else_is_the_plain_operator(operands):
    a, b = operands()
    same(T._guard_mod(a, b), a % b)


@pytest.mark.parametrize("fmt, args, rows", [
    ("%s", lambda: pd.Series([1, 2], index=[4, 3]), ["1", "2"]),
    ("%s (%d)", lambda: (pd.Series(["smith", "x"]), pd.Series([30, 4])), ["smith (30)", "x (4)"]),
    ("%s-%s", lambda: (pd.Series(pd.array([12345678901234567, None], dtype="Int64")), "k"),
     ["12345678901234567-k", "<NA>-k"]),
])
def test_a_text_format_beside_columns_formats_each_rows_values(fmt, args, rows):
    # as the per-row road formats them, not the whole column's own text
    out = T._guard_mod(fmt, args())
    assert out.tolist() == rows
    first = args() if isinstance(args(), pd.Series) else args()[0]
    assert list(out.index) == list(first.index)


@pytest.mark.parametrize("a, b", [
    ("%d", "x"), ("%q", 1), ("%s %s", ("x",)), ("%*d", ("9", 1)), ("%(k)s", {}), ("%", 1), (1, "x"),
    (pd.Series(["%d"]), "x"),
])
def test_formatting_errors_are_the_operators_own(a, b):
    with pytest.raises(Exception) as plain:
        a % b
    with pytest.raises(type(plain.value), match="^" + re.escape(str(plain.value)) + "$"):
        T._guard_mod(a, b)


@pytest.mark.parametrize("fmt, args", [
    ("%s|%r|%a", ("\u00e9\n'\"\\", "\u00e9\n'\"\\\0\U0001f600", "\u00e9\n'\"\\\0\U0001f600")),
    ("%d %i %u %o %x %X %#x %e %f %g %E %G", (-12, 10**40, 0, -8, 255, 255, 255, 1e300, -1e300, 1e-300, 5, 5)),
    ("%10.3s|%-*d|%.*e|%c%c", ("abcdef", 7, 3, 4, 2.5, 65, "z")),
    ("%s %r", ([1, (2, "a"), {"k": None}], [b"\x00\xff", 1.5, True])),
    ("%(x)s %(y)d", {"x": "\u00e9", "y": -5}),
    ("%d %s", (np.int64(-9), np.str_("q"))),
    (b"%s %b %r %a %c %5d", (b"ab", b"\xff", "\u00e9", b"\x00", 65, 3)),
])
def test_the_worked_out_length_is_never_below_the_result(fmt, args):
    assert len(fmt % args) <= T._format_length(fmt, args)


# The guarded operators read every integer storage, missing values skipped,
# as the size analysis does before them.
@pytest.mark.parametrize("dtype", ["Int64", "UInt32", "int64[pyarrow]", object])
def test_guards_read_nullable_counts_and_exponents(dtype):
    counts = pd.Series([75_000_000, None], dtype=dtype)
    with pytest.raises(ValueError, match=r"^The result of \* would be longer than 100000000 characters$"):
        T._guard_mul(pd.Series(["ab", "c"]), counts)
    with pytest.raises(ValueError, match=r"^The result of \* would be longer than 100000000 characters$"):
        T._guard_mul(counts, "ab")
    exponents = pd.Series([3_000_000, None], dtype=dtype)
    with pytest.raises(ValueError, match=r"^The \*\* result would have more than 1000000 digits$"):
        T._guard_pow(pd.Series([7, 1], dtype=object), exponents)
