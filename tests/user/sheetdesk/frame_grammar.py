"""A grammar of data frames for the worksheet file and CSV export properties.

A frame is drawn as a spec of plain values, `(labels, columns)`, each column
`(kind, params, values)`, and built by `build`; a failing example is printed
(and can be pasted into a table of cases) as that spec, never as a frame
whose text form pandas might not be able to make.

Kinds, with every width, unit and zone kind:
- "numpy": int8 ... uint64 at their limits, float16/32/64 of any bit
  pattern (NaN, infinities, -0.0, subnormals), bool
- "nullable": Int8 ... UInt64, Float32/64 (NaN beside NA), boolean
- "text": object texts of any code point (blanks, tabs, NUL, CR, LF, quotes,
  commas, byte order marks, lone surrogates, "NA", "nan", "007" ...), the
  missing value None, NaN, NA or NaT
- "string": pandas' "string" (python, pyarrow) and "str" (python, pyarrow)
- "arrow": pyarrow integers, float, double, bool, string, large_string,
  date32, decimal128/256 and timestamps of every unit with and without a zone
- "category": categories of texts, numbers (int8, int64, float32, float64),
  "string" texts, flags, naive and zone-aware dates, Decimals and dates,
  ordered or not, with missing values and unused categories
- "datetime": datetime64 of s, ms, us, ns from year 1 to 9999 (ns 1677 to
  2262), naive or in a zone: zoneinfo, pytz and dateutil zones with
  historical offsets, UTC of each, fixed offsets of each (named or not)
- "sparse": Sparse of every number and flag subtype, any fill value
- "objects": Decimal, bytes, ints of any size, floats, flags, dates, times
- "refused": kinds no worksheet file holds (complex, time spans, periods,
  intervals, mixed objects, time objects with a zone, long doubles, lists,
  dates beside date-times, Timestamps or date-times with a zone, numpy bytes)
Labels: texts of any code point, 64-bit ints, floats (NaN, infinities),
flags, repeated; and labels no file holds (None, a date, a tuple, an int
beyond 64 bits), or a name of the column index (which no file holds).
"""
import datetime
import decimal
import re

import numpy as np
import pandas as pd
from hypothesis import strategies as st

ROWS = st.integers(1, 4) | st.integers(5, 30)

# texts: any code point, with the pieces CSV readers trip over drawn often
PIECES = [" ", "\t", "  \t ", "", "\x00", "\r", "\n", "\r\n", '"', ",", "\ufeff", "NA", "nan", "None", "007",
          "1e5", "True", "-", "#", "\ud800", "é", "\u2028"]
CHARS = st.characters(exclude_categories=())
TEXTS = st.one_of(st.sampled_from(PIECES), st.text(CHARS, max_size=6),
                  st.lists(st.sampled_from(PIECES) | st.text(CHARS, max_size=2), max_size=4).map("".join))
# pyarrow holds no lone surrogate
ARROW_TEXTS = TEXTS.map(lambda t: "".join(c for c in t if not 0xD800 <= ord(c) <= 0xDFFF))

INTS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
FLOATS = ["float16", "float32", "float64"]
ZONE_NAMES = ["Europe/Berlin", "America/New_York", "Africa/Monrovia", "Asia/Kolkata", "Australia/Lord_Howe",
              "Pacific/Apia", "UTC"]
ZONES = st.one_of(
    st.sampled_from(["utc", "pytz-utc", "dateutil-utc"]),
    st.tuples(st.sampled_from(["zoneinfo", "pytz", "dateutil"]), st.sampled_from(ZONE_NAMES)).map(":".join),
    st.builds(lambda kind, minutes: f"{kind}:{minutes}", st.sampled_from(["offset", "pytz-offset", "dateutil-offset"]),
              st.integers(-23 * 60 - 59, 23 * 60 + 59)),
    st.builds(lambda minutes, name: f"offset:{minutes}:{name}", st.integers(-1439, 1439),
              st.sampled_from(["CEST", "X", "zone one"])),
)
# the counts of a unit between 0001-01-01 and 9999-12-31 23:59:59 (ns: the years 1677 to 2262)
SPAN = {"s": (-62135596800, 253402300799), "ms": (-62135596800000, 253402300799999),
        "us": (-62135596800000000, 253402300799999999), "ns": (-9223372036854775807, 9223372036854775807)}
# values near the ends and near historical zone changes are drawn often
NOTABLE = {"s": [-62135596800, 253402300799, -5364662400, -2717668236, 0, 1711846799],
           "ms": [-62135596800000, 253402300799999, -5364662400000, 1711846799999],
           "us": [-62135596800000000, 253402300799999999, -2717668236000000],
           "ns": [-9223372036854775807, 9223372036854775807, -2717668236000000000, 1]}


def zone(spec):
    """The time zone a spec names."""
    import dateutil.tz
    import pytz
    import zoneinfo
    kind, _, rest = spec.partition(":")
    if kind == "utc":
        return datetime.timezone.utc
    if kind == "pytz-utc":
        return pytz.utc
    if kind == "dateutil-utc":
        return dateutil.tz.tzutc()
    if kind == "zoneinfo":
        return zoneinfo.ZoneInfo(rest)
    if kind == "pytz":
        return pytz.timezone(rest)
    if kind == "dateutil":
        return dateutil.tz.gettz(rest)
    minutes, _, name = rest.partition(":")
    minutes = int(minutes)
    if kind == "pytz-offset":
        return pytz.FixedOffset(minutes)
    if kind == "dateutil-offset":
        return dateutil.tz.tzoffset(None, minutes * 60)
    offset = datetime.timedelta(minutes=minutes)
    return datetime.timezone(offset, name) if name else datetime.timezone(offset)


def with_missing(values, n):
    """n values drawn from `values`, some missing (None)."""
    return st.lists(st.none() | values, min_size=n, max_size=n)


PER_SECOND = {"s": 1, "ms": 10 ** 3, "us": 10 ** 6, "ns": 10 ** 9}
EPOCH = datetime.datetime(1970, 1, 1)


def moments(unit):
    """Counts of a unit since 1970, spread over the years the unit holds."""
    low, high = SPAN[unit]
    if unit == "ns":
        first, last = datetime.datetime(1677, 9, 22), datetime.datetime(2262, 4, 10)
    else:
        first, last = datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59)
    per = PER_SECOND[unit]
    spread = st.builds(lambda moment, part: (moment - EPOCH) // datetime.timedelta(seconds=1) * per + part,
                       st.datetimes(first, last), st.integers(0, per - 1) | st.just(0))
    return st.sampled_from(NOTABLE[unit]) | st.integers(low, high) | spread


def counts(unit, n):
    return with_missing(moments(unit), n)


def numpy_values(dtype):
    if dtype == "bool":
        return st.booleans()
    if dtype in INTS:
        info = np.iinfo(dtype)
        return st.sampled_from([int(info.min), int(info.max), 0, 1, -1 if info.min else 2]) | st.integers(
            int(info.min), int(info.max))
    from hypothesis.extra.numpy import from_dtype
    return from_dtype(np.dtype(dtype), allow_nan=True, allow_infinity=True, allow_subnormal=True).map(float)


def decimals():
    return st.one_of(st.decimals(allow_nan=False, allow_infinity=True),
                     st.sampled_from([decimal.Decimal("0.1000000000000000000001"), decimal.Decimal("-0"),
                                      decimal.Decimal("1E+5"), decimal.Decimal("NaN")]))


OBJECTS = {
    "decimal": decimals(),
    "bytes": st.binary(max_size=6),
    "int": st.sampled_from([2 ** 64, -2 ** 63 - 1, 2 ** 200]) | st.integers(),
    "float": st.floats(allow_nan=False),
    "bool": st.booleans(),
    "date": st.dates(),
    "time": st.times(),
}
ARROW = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float", "double", "bool",
         "string", "large_string", "date32", "decimal128(10, 2)", "decimal128(38, 10)", "decimal256(40, 5)",
         "timestamp[s]", "timestamp[ms]", "timestamp[us]", "timestamp[ns]", "timestamp[us, tz=UTC]",
         "timestamp[ms, tz=Europe/Berlin]", "timestamp[s, tz=+01:30]", "timestamp[ns, tz=America/New_York]"]
ARROW_INTS = {"int8": "int8", "int16": "int16", "int32": "int32", "int64": "int64", "uint8": "uint8",
              "uint16": "uint16", "uint32": "uint32", "uint64": "uint64"}


def arrow_type(name):
    import re

    import pyarrow as pa
    m = re.fullmatch(r"decimal(128|256)\((\d+), (\d+)\)", name)
    if m:
        return (pa.decimal128 if m[1] == "128" else pa.decimal256)(int(m[2]), int(m[3]))
    m = re.fullmatch(r"timestamp\[(\w+)(?:, tz=(.+))?\]", name)
    if m:
        return pa.timestamp(m[1], tz=m[2])
    return {"float": pa.float32(), "double": pa.float64(), "bool": pa.bool_(), "string": pa.string(),
            "large_string": pa.large_string(), "date32": pa.date32()}.get(name) or getattr(pa, name)()


def arrow_values(name):
    if name in ARROW_INTS:
        return numpy_values(ARROW_INTS[name])
    if name in ("float", "double"):
        return numpy_values("float32" if name == "float" else "float64")
    if name == "bool":
        return st.booleans()
    if name in ("string", "large_string"):
        return ARROW_TEXTS
    if name == "date32":
        return st.dates()
    if name.startswith("decimal"):
        import re
        precision, scale = map(int, re.findall(r"\d+", name)[1:])
        bound = decimal.Decimal(10) ** (precision - scale - 1)
        return st.decimals(min_value=-bound, max_value=bound, places=scale, allow_nan=False, allow_infinity=False)
    unit = name[len("timestamp["):].split("]")[0].split(",")[0]
    return moments(unit)


@st.composite
def column(draw, n, kinds=None):
    """One column spec of n rows."""
    kind = draw(st.sampled_from(kinds or ["numpy", "nullable", "text", "string", "arrow", "category", "datetime",
                                          "sparse", "objects", "refused"]))
    if kind == "numpy":
        dtype = draw(st.sampled_from(INTS + FLOATS + ["bool"]))
        return kind, (dtype,), draw(st.lists(numpy_values(dtype), min_size=n, max_size=n))
    if kind == "nullable":
        dtype = draw(st.sampled_from(["Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64",
                                      "Float32", "Float64", "boolean"]))
        return kind, (dtype,), draw(with_missing(numpy_values("bool" if dtype == "boolean" else dtype.lower()), n))
    if kind == "text":
        marker = draw(st.sampled_from(["None", "nan", "NA", "NaT"]))
        return kind, (marker,), draw(with_missing(TEXTS, n))
    if kind == "string":
        storage = draw(st.sampled_from(["python", "pyarrow"]))
        na = draw(st.sampled_from(["NA", "nan"]))
        return kind, (storage, na), draw(with_missing(TEXTS if storage == "python" else ARROW_TEXTS, n))
    if kind == "arrow":
        name = draw(st.sampled_from(ARROW))
        return kind, (name,), draw(with_missing(arrow_values(name), n))
    if kind == "datetime":
        unit = draw(st.sampled_from(["s", "ms", "us", "ns"]))
        tz = draw(st.none() | ZONES)
        return kind, (unit, tz), draw(counts(unit, n))
    if kind == "sparse":
        dtype = draw(st.sampled_from(INTS + FLOATS + ["bool"]))
        values = draw(st.lists(numpy_values(dtype), min_size=n, max_size=n))
        fill = draw(st.sampled_from(values) | numpy_values(dtype) | (st.just(float("nan")) if "float" in dtype
                                                                       else numpy_values(dtype)))
        return kind, (dtype, fill), values
    if kind == "objects":
        which = draw(st.sampled_from(sorted(OBJECTS)))
        return kind, (which,), draw(with_missing(OBJECTS[which], n))
    if kind == "category":
        # (no index, so no category, holds float16)
        inner = draw(column(n, ["numpy", "text", "string", "datetime", "objects"]).filter(
            lambda c: (c[0] != "objects" or c[1][0] in ("decimal", "date", "int")) and c[1][0] != "float16"))
        categories = []
        for v in inner[2]:
            if v is not None and not pd.isna(v) and v not in categories:
                categories.append(v)
        if not categories:
            return draw(column(n, ["text"]))
        codes = draw(st.lists(st.integers(-1, len(categories) - 1), min_size=n, max_size=n))
        ordered = draw(st.booleans())
        return kind, (inner[0], inner[1], ordered, codes), categories
    which = draw(st.sampled_from(["complex", "timedelta", "period", "interval", "mixed", "aware time",
                                  "longdouble", "list", "dates and date-times", "dates and Timestamps",
                                  "dates and aware date-times", "numpy bytes"]))
    return kind, (which,), draw(st.lists(st.integers(-5, 5), min_size=n, max_size=n))


MARKERS = {"None": None, "nan": np.nan, "NA": pd.NA, "NaT": pd.NaT}


def build_column(spec):
    """The column (a Series) of a column spec."""
    kind, params, values = spec
    if kind == "numpy":
        return pd.Series(np.array(values, dtype=params[0]))
    if kind == "nullable":
        dtype = params[0]
        if dtype.startswith("Float"):
            # NaN stays apart from NA
            data = np.array([0.0 if v is None else v for v in values], dtype=dtype.lower())
            return pd.Series(pd.arrays.FloatingArray(data, np.array([v is None for v in values])))
        return pd.Series(pd.array(values, dtype=dtype))
    if kind == "text":
        marker = MARKERS[params[0]]
        return pd.Series([marker if v is None else v for v in values], dtype=object)
    if kind == "string":
        storage, na = params
        return pd.Series(values, dtype=pd.StringDtype(storage, na_value=pd.NA if na == "NA" else np.nan))
    if kind == "arrow":
        name = params[0]
        kind_of = arrow_type(name)
        if name.startswith("timestamp"):
            unit = kind_of.unit
            stamps = pd.Series(np.array([np.datetime64("NaT") if v is None else np.datetime64(v, unit)
                                         for v in values], dtype=f"datetime64[{unit}]"))
            if kind_of.tz is not None:
                stamps = stamps.dt.tz_localize("UTC")
            return stamps.astype(pd.ArrowDtype(kind_of))
        return pd.Series(pd.array(values, dtype=pd.ArrowDtype(kind_of)))
    if kind == "datetime":
        unit, tz = params
        stamps = pd.Series(np.array([np.datetime64("NaT") if v is None else np.datetime64(v, unit) for v in values],
                                    dtype=f"datetime64[{unit}]"))
        if tz is None:
            return stamps
        return stamps.dt.tz_localize("UTC").dt.tz_convert(zone(tz))
    if kind == "sparse":
        dtype, fill = params
        return pd.Series(pd.arrays.SparseArray(np.array(values, dtype=dtype), fill_value=np.array(fill).astype(dtype)
                                               [()]))
    if kind == "objects":
        return pd.Series(values, dtype=object)
    if kind == "category":
        inner_kind, inner_params, ordered, codes = params
        categories = pd.Index(build_column((inner_kind, inner_params, values)))
        return pd.Series(pd.Categorical.from_codes(codes, categories=categories, ordered=ordered))
    which = params[0]
    if which == "complex":
        return pd.Series(np.array(values, dtype=complex))
    if which == "timedelta":
        return pd.Series(pd.to_timedelta(values, unit="s"))
    if which == "period":
        return pd.Series(pd.period_range("2024-01", periods=len(values), freq="M"))
    if which == "interval":
        return pd.Series(pd.arrays.IntervalArray.from_breaks(range(len(values) + 1)))
    if which == "mixed":
        return pd.Series([v if v % 2 else str(v) for v in values], dtype=object)
    if which == "list":
        return pd.Series([[v] * (v % 3) for v in values], dtype=object)
    if which.startswith("dates and "):
        later = {"dates and date-times": lambda d: datetime.datetime(d.year, d.month, d.day, 5),
                 "dates and Timestamps": pd.Timestamp,
                 "dates and aware date-times": lambda d: datetime.datetime(d.year, d.month, d.day,
                                                                           tzinfo=datetime.timezone.utc)}[which]
        days = [datetime.date(2024, 1, 10 + v) for v in values]
        return pd.Series([later(d) if v % 2 else d for v, d in zip(values, days)], dtype=object)
    if which == "numpy bytes":
        return pd.Series([np.bytes_(b"x" * abs(v)) for v in values], dtype=object)
    if which == "aware time":
        return pd.Series([datetime.time(1, tzinfo=datetime.timezone.utc) for _ in values], dtype=object)
    return pd.Series(np.array(values, dtype=np.longdouble))


def unwritable(text):
    """Whether a text has no CSV form that reads back: a NUL or a lone surrogate."""
    return isinstance(text, str) and ("\x00" in text or any(0xD800 <= ord(c) <= 0xDFFF for c in text))


def near_the_ends(spec):
    """Whether a zone-aware nanosecond date-time of the spec lies within a day
    of what they hold: its local time may fall beyond."""
    kind, params, values = spec
    if kind == "category":
        return near_the_ends((params[0], params[1], values))
    if kind == "datetime" and params[1] is not None:
        unit = params[0]
    elif kind == "arrow" and "tz=" in params[0]:
        unit = params[0][len("timestamp["):].split(",")[0]
    else:
        return False
    if unit != "ns":
        return False
    low, high = SPAN[unit]
    day = 86400 * PER_SECOND[unit]
    return any(v is not None and not low + day <= v <= high - day for v in values)


ZONED_TEXT = re.compile(r"(\d{1,4})-(\d\d)-(\d\d)(?: (\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?)?"
                        r"([+-])(\d\d):(\d\d)(?::(\d\d))?")


def names_instant(text, count, unit):
    """Whether a zone-aware date-time text names the instant `count` (of the unit, in UTC)."""
    m = ZONED_TEXT.fullmatch(text)
    if not m:
        return False
    y, mo, d, h, mi, se = (int(g or 0) for g in m.groups()[:6])
    nanos = int((m[7] or "").ljust(9, "0"))
    try:
        local = datetime.datetime(y, mo, d, h, mi, se)
    except ValueError:
        return False
    offset = (1 if m[8] == "+" else -1) * (int(m[9]) * 3600 + int(m[10]) * 60 + int(m[11] or 0))
    part = 10 ** 9 // PER_SECOND[unit]
    seconds = (local - EPOCH) // datetime.timedelta(seconds=1) - offset
    return nanos % part == 0 and seconds * PER_SECOND[unit] + nanos // part == count


def pandas_writes_wrongly(series):
    """Whether pandas writes a local time of this zone-aware column wrongly
    (or cannot write it): some zones' early or late dates, local mean time
    offsets with a fraction of nanoseconds, local times beyond the years 1 to
    9999."""
    if isinstance(series.dtype, pd.ArrowDtype) and getattr(series.dtype.pyarrow_dtype, "tz", None) is not None:
        unit = series.dtype.pyarrow_dtype.unit
        # (pandas' conversion of such a column goes through objects, which crashes for some zones)
        counts = series.array.__arrow_array__().to_numpy().astype(f"datetime64[{unit}]").view("int64")
    elif isinstance(series.dtype, pd.DatetimeTZDtype):
        unit = series.dtype.unit
        counts = series.dt.tz_convert("UTC").dt.tz_localize(None).to_numpy(dtype=f"datetime64[{unit}]").view("int64")
    else:
        return False
    if isinstance(series.dtype, pd.ArrowDtype):
        # written as pandas' own zone-aware column (pandas crashes writing some zones' early dates)
        zone = pd.DatetimeTZDtype(unit, series.dtype.pyarrow_dtype.tz).tz
        series = pd.Series(counts.view(f"datetime64[{unit}]")).dt.tz_localize("UTC").dt.tz_convert(zone)
    try:
        text = series.to_frame().to_csv(index=False, header=False, lineterminator="\n")
    except (ValueError, OverflowError):
        return True
    return any(field.strip('"') and not names_instant(field.strip('"'), int(count), unit)
               for field, count in zip(text.split("\n"), counts))


def written_texts(spec):
    """The texts of a column spec that reach its CSV fields."""
    kind, params, values = spec
    if kind in ("text", "string") or (kind == "arrow" and "string" in params[0]):
        return values
    if kind == "category" and params[0] in ("text", "string"):
        return [values[c] for c in params[3] if c >= 0]
    return []


LABELS = st.one_of(TEXTS, st.integers(-2 ** 63, 2 ** 63 - 1), st.floats(), st.booleans())
ODD_LABELS = st.sampled_from(["None", "date", "tuple", "big int"])


@st.composite
def frames(draw, max_columns=4):
    """A frame spec: (labels, columns, name of the column index); a label is ("label", value) or ("odd", name)."""
    n = draw(ROWS)
    columns = draw(st.lists(column(n), min_size=1, max_size=max_columns))
    labels = draw(st.lists(st.tuples(st.just("label"), LABELS) | st.tuples(st.just("odd"), ODD_LABELS),
                           min_size=len(columns), max_size=len(columns)))
    if draw(st.booleans()) and len(labels) > 1:
        labels[-1] = labels[0]  # a repeated label
    name = draw(st.none() | st.none() | st.none() | LABELS)
    return labels, columns, name


def label_of(spec):
    kind, value = spec
    if kind == "label":
        return value
    return {"None": None, "date": pd.Timestamp("2024-01-01"), "tuple": ("a", 1), "big int": 2 ** 70}[value]


def build(spec):
    """The frame of a frame spec, and for each column whether a worksheet save
    and a CSV export may refuse it: a save the kinds and labels no file holds,
    texts without a CSV form and zone-aware date-times near the ends of their
    unit or that pandas writes wrongly, an export only the latter."""
    labels, columns, name = spec
    built = [build_column(c) for c in columns]
    frame = pd.concat([b.rename(i) for i, b in enumerate(built)], axis=1)
    frame.columns = pd.Index([label_of(label) for label in labels], tupleize_cols=False, name=name)
    by_save, by_export = [], []
    for label, c, column in zip(labels, columns, built):
        if isinstance(column.dtype, pd.CategoricalDtype):
            column = pd.Series(column.dtype.categories)
        texts = (any(unwritable(t) for t in written_texts(c) + [label[1]]) or near_the_ends(c)
                 or pandas_writes_wrongly(column))
        by_export.append(texts)
        by_save.append(texts or label[0] == "odd" or c[0] == "refused")
    if name is not None:
        by_save[0] = True  # the save names the first column
    return frame, by_save, by_export
