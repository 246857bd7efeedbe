"""The formula catalogue arr_fn and the registry of TableCraftC2."""
from collections import Counter

import pytest

from tarvenacore.basekinds import TRVFunction
TableCraftC2 = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

ROWS = TableCraftC2.arr_fn
NAMES = [r[1] for r in ROWS]
PER_CATEGORY = [("MATH", 71, 60), ("TEXT", 59, 48), ("LOGIC", 19, 17), ("DATETIME", 24, 22), ("STATISTICS", 34, 0)]


def fast_name(name):
    return "trv_" + name.lower() + "_fast"


def test_rows_categories_and_positions():
    assert len(ROWS) == 207
    assert all(type(r) is list and len(r) == 8 for r in ROWS)
    start = 0
    for category, count, fast in PER_CATEGORY:
        block = ROWS[start:start + count]
        assert {r[0] for r in block} == {category}
        assert sum(hasattr(TableCraftC2, fast_name(r[1])) for r in block) == fast
        start += count
    assert (NAMES[0], NAMES[-1]) == ("ABS", "VARPA")
    assert sorted(NAMES)[:5] == ["ABS", "ACOS", "ACOT", "ADD", "AND"]
    assert sorted(NAMES).index("AND") == 4 and sorted(NAMES)[-3] == "XOR"
    assert (NAMES[149], NAMES[172], NAMES[173]) == ("DATE", "DAYS", "MAX")
    assert (NAMES[70], NAMES[71], NAMES[129], NAMES[130]) == ("CREATE_INDICES", "LEFT", "TYPE", "IF")


def test_cells_vocabulary_and_counts():
    assert len(set(NAMES)) == 207
    assert all(all(type(c) is str for i, c in enumerate(r) if i != 6) for r in ROWS)
    assert all(r[2] for r in ROWS) and {r[5] for r in ROWS} == {""}
    params = [p for r in ROWS for p in r[6]]
    assert all(type(p) is list and len(p) == 3 and all(type(x) is str for x in p) for p in params)
    assert len(params) == 306
    assert Counter(p[0][0] if p[0][0] in "!*" else "" for p in params) == {"!": 244, "*": 40, "": 22}
    assert Counter(p[1] for p in params) == {
        "Integer, Decimal": 95, "Decimal": 7, "Integer": 64, "Text": 81, "Boolean": 5, "DateTime": 19, "Any": 28,
        "Integer, Decimal, Boolean": 6, "Integer, Decimal, Text": 1}
    assert Counter(r[7] for r in ROWS) == {
        "Integer, Decimal": 46, "Decimal": 44, "Integer": 31, "Text": 38, "Boolean": 34, "DateTime": 7, "Any": 6,
        "GRID": 1}
    assert [r[1] for r in ROWS if r[7] == "GRID"] == ["CREATE_INDICES"]
    assert sum(1 for r in ROWS if r[4] == "") == 12
    assert {r[1]: r[3] for r in ROWS if r[3]} == {
        "ZFILL": "Strings in the Text are padded with \u20180\u2019 characters on the left of the string to reach a "
                 "total string length width. Strings in the Text with length greater or equal to width are unchanged.",
        "DATEVALUE": "DATEVALUE('2000-01-01') = 36526",
        "TIMEVALUE": "TIMEVALUE('04:30') = 0.1875"}


def test_every_row_makes_a_catalogue_entry():
    for row in ROWS:
        entry = TRVFunction(row)
        assert entry.arr_param is row[6]
    for r in ROWS:  # labels distinct once the prefixes are removed
        bare = [p[0].replace("!", "").replace("*", "") for p in r[6]]
        assert len(bare) == len(set(bare)), r[1]


def row(name):
    return ROWS[NAMES.index(name)]


@pytest.mark.parametrize("name, labels", [
    ("PI", []), ("RAND", []), ("CREATE_INDICES", []), ("NA", []), ("TRUE", []), ("FALSE", []), ("NOW", []),
    ("TODAY", []),
    ("LOG", ["!Number", "Base"]), ("BASE", ["!Number", "!Radix"]), ("AND", ["*Condition"]),
    ("IFNA", ["!Value", "!Value If None"]), ("MAX", ["!Value"]), ("MIN", ["*Value"]),
    ("LARGE", ["!Value 1", "Value 2", "!K"]), ("DATEVALUE", ["!Date", "Date Format"]),
    ("DAYS", ["!End date", "!Start date"]), ("CODE", ["Text"]), ("ISLOGICAL", ["Value"]),
])
def test_parameter_lists(name, labels):
    assert [p[0] for p in row(name)[6]] == labels


def test_texts_that_carry_behaviour():
    assert row("INT")[2].startswith("(Excel Style)") and row("FLOAT")[2].startswith("(Python Style)")
    assert row("N")[2].endswith("Works with boolean, integer, decimal and datetime (only in yyyy-mm-dd hh:mm:ss format)")
    assert row("BASE")[2].endswith("Min_length parameter is not supported")
    assert row("BASE")[6][1][2].endswith("Only binary and hex (2 and 16) radix is supported")
    assert row("CEILING")[6][1][2].endswith("Only >= 0 to <= 1 is supported.")
    assert row("LOG")[6][1][2].endswith("If base is omitted, it is assumed to be 10.")
    assert row("TRUNC")[6][1][2].endswith("The default value for digits is 0")
    assert row("REPLACE2")[6][1][2].endswith("(Cannot be a column)")
    assert row("CONTAINS")[6][1][2].endswith("(Cannot be a column).")
    assert row("NA")[2] == "Always returns None."
    assert row("DATEVALUE")[6][1][2] == \
        "The format to parse date text. (Doesn't Exist in Excel version) Default is  %Y-%m-%d %H:%M:%S "
    noted = [r[1] for r in ROWS[173:] if "\n" in r[2]]
    assert noted == ["LARGE", "SMALL", "PERCENTILE", "PERCENTILE_INC", "PERCENTILE_EXC", "QUARTILE",
                     "QUARTILE_INC", "QUARTILE_EXC", "RANK_EQ"]
    assert all(row(n)[2].count("\n") == 1 and row(n)[2].split("\n")[1].startswith("IMPORTANT NOTE:") for n in noted)
    assert row("AVERAGEA")[2].endswith("  False is calculated as 0, True is 1")
    assert row("IS_EQUAL")[2] == \
        "Compares two values on equality. If values are equal return true.Tip : Operator (==) can be used for this formula."
    assert [r[1] for r in ROWS[:71] if r[4] == ""] == ["CEILING2", "FLOAT", "ISNUMBER", "REPLACE_EMPTY_NUM"]
    assert row("INT2")[4] == row("INT")[4] and row("FLOOR2")[4] == row("FLOOR")[4]


def registered():
    return [k for k in vars(TableCraftC2) if k.startswith(("trv_", "get_")) or k == "arr_fn"]


def test_registry_names_and_order():
    names = registered()
    assert len(names) == 358 and names[0] == "arr_fn"  # arr_fn and 357 operations
    expected = []
    for n in NAMES:
        expected.append("trv_" + n.lower())
        if hasattr(TableCraftC2, fast_name(n)):
            expected.append(fast_name(n))
    assert names[1:] == expected + ["get_column", "get_column_n", "get_pdx"]
    assert all(isinstance(vars(TableCraftC2)[n], staticmethod) for n in names[1:])


@pytest.mark.parametrize("name, fast", [
    ("IS_NTH_ELEMENT", True), ("LOG10", True), ("CEILING2", True), ("FLOOR2", True), ("FACT", False),
    ("ISERR", False), ("RAND", False), ("MEDIAN", False), ("MAX", False), ("DATEVALUE", False), ("RIGHT", False)])
def test_lookup_by_derived_name(name, fast):
    per_row = "trv_" + name.lower()
    assert callable(getattr(TableCraftC2, per_row))
    assert hasattr(TableCraftC2, per_row + "_fast") is fast


def test_class_and_module_names():
    import tarvenacore.tablecraft2 as mod
    from tarvenacore.basekinds import TRVEng
    from tarvenacore.computekit import AllEngineTypes
    import datetime
    import pandas
    assert mod.datetime is datetime.datetime and mod.pd is pandas
    assert mod.TRVEng is TRVEng and mod.AllEngineTypes is AllEngineTypes
    assert TableCraftC2.__bases__ == (object,) and TableCraftC2.__module__ == "tarvenacore.tablecraft2"
    assert TableCraftC2.trv_ifna_fast.__annotations__ == {"df": AllEngineTypes}
    assert TableCraftC2.get_pdx.__annotations__ == {"engine": TRVEng}
    assert TableCraftC2.get_column.__annotations__ == {"pdx": pandas}


def draws_differ(name, params):
    """Whether the per-row form of a function gives different values for the same arguments (a random one)."""
    form = getattr(TableCraftC2, "trv_" + name.lower().replace(".", "_"))
    args = [1 + 999 * (i % 2) for i, p in enumerate(params) if p[0].startswith("!")]
    try:
        seen = {repr(form(*args)) for _ in range(25)}
    except Exception:  # noqa: BLE001 - arguments this function does not take
        return False
    return len(seen) > 1


def test_every_function_without_parameters_or_with_random_values_says_what_its_value_is_made_of():
    said = TableCraftC2._value_of
    assert set(said) == set(NAMES)
    assert set(said.values()) <= {None, "arguments", "step constant", "each row's own"}
    unsaid = [r[1] for r in ROWS if not r[6] and said[r[1]] is None]
    assert not unsaid, unsaid
    # a value that is no function of the arguments: each row's own draw, or the step's one reading of the clock
    random = {r[1] for r in ROWS if draws_differ(r[1], r[6])}
    assert {"RAND", "RANDBETWEEN"} <= random <= {"RAND", "RANDBETWEEN", "NOW", "TODAY"}, random
    mislabelled = [name for name in random if said[name] not in ("each row's own", "step constant")]
    assert not mislabelled, mislabelled
    assert said["RAND"] == said["RANDBETWEEN"] == said["CREATE_INDICES"] == "each row's own"
    # each row's own with parameters only where the draws show it
    assert {n for n, v in said.items() if v == "each row's own" and ROWS[NAMES.index(n)][6]} <= random
