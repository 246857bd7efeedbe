"""Data-preparation command text read into steps and warnings: the worked
examples, the line rules (breaks, continuations, white space, code points)
and random texts against the plain Python reading."""
import random
import sys
from pathlib import Path

import pytest

from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.steps import Step, StepType

sys.path.insert(0, str(Path(__file__).parent))
from dp_reference import as_tuples, read  # noqa: E402

Q = '"'
read_dp = WorksheetManager.process_dp_commands


def one(line):
    steps, warnings = read_dp(line)
    return as_tuples(steps), warnings


@pytest.mark.parametrize("line, steps, warnings", [
    ("Rename_Column(col[cust_nm], col[Customer Name])",
     [("RENAME_COLUMN", (("FROM_COLUMN_NAME", "cust_nm"), ("TO_COLUMN_NAME", "Customer Name")))], ""),
    ("col[Total] = col[Price] * col[Qty]",
     [("RUN_FORMULA", (("NEW_COLUMN_NAME", "Total"), ("FORMULA_EXPRESSION", "col[Price] * col[Qty]")))], ""),
    ("Filter(col[Age] > 30)", [("RUN_FILTER", (("FILTER_EXPRESSION", "col[Age] > 30"),))], ""),
    (f"Update(col[City] {Q}NY{Q} to {Q}New York{Q})",
     [("UPDATE_VALUES", (("COLUMN_NAME", "City"), ("OLD_VALUE", "NY"), ("NEW_VALUE", "New York")))], ""),
    ("Update(col[Price] 10 to 12)",
     [("UPDATE_VALUES", (("COLUMN_NAME", "Price"), ("OLD_VALUE", "10"), ("NEW_VALUE", "12")))], ""),
    ("Drop_Column(col[tmp_id])", [("DELETE_COLUMNS", (("COLUMN_LIST", ["tmp_id"]),))], ""),
    ("Hide_Column(col[Notes])", [("DELETE_COLUMNS", (("COLUMN_LIST", ["Notes"]),))],
     "Deleting hidden column 'Notes'. Remove this step if column is needed.\n"),
    ("Reorder_Columns(col[B], col[A])", [], "Reordering of columns as the below will be ignored:\ncol[B], col[A]\n"),
    ("Sort(col[A])", [], "Could not process line 1: Sort(col[A])\n"),
    ("filter(col[a] > 1)", [], "Could not process line 1: filter(col[a] > 1)\n"),
    ("Filterx > 1]", [("RUN_FILTER", (("FILTER_EXPRESSION", "Filterx > 1"),))], ""),
    (f"Filter(col[s] == {Q}a{Q})", [("RUN_FILTER", (("FILTER_EXPRESSION", f"col[s] == {Q}a{Q}"),))], ""),
    ("col[NoEq]", [("RUN_FORMULA", (("NEW_COLUMN_NAME", "NoEq"), ("FORMULA_EXPRESSION", "col[NoEq]")))], ""),
    (f"Update(col[Note] {Q}up to date{Q} to {Q}current{Q})",
     [("UPDATE_VALUES", (("COLUMN_NAME", "Note"), ("OLD_VALUE", "up to date"), ("NEW_VALUE", "current")))], ""),
    ("Update(col[Note] up to date to current)",
     [("UPDATE_VALUES", (("COLUMN_NAME", "Note"), ("OLD_VALUE", "up"), ("NEW_VALUE", "date to current")))], ""),
    (f"Update(col[Code] {Q} A1 {Q} to {Q}B2{Q})",
     [("UPDATE_VALUES", (("COLUMN_NAME", "Code"), ("OLD_VALUE", " A1 "), ("NEW_VALUE", "B2")))], ""),
    (f"Update(col[Code], {Q}A1{Q} to {Q}B2{Q})",
     [("UPDATE_VALUES", (("COLUMN_NAME", "Code"), ("OLD_VALUE", ", A1"), ("NEW_VALUE", "B2")))], ""),
    (f"Update(col[Expr] {Q}x{Q} to {Q}f(y){Q})",
     [("UPDATE_VALUES", (("COLUMN_NAME", "Expr"), ("OLD_VALUE", "x"), ("NEW_VALUE", "f(y)")))], ""),
    (f"Update(col[A] {Q}a{Q} to b)",
     [("UPDATE_VALUES", (("COLUMN_NAME", "A"), ("OLD_VALUE", "a"), ("NEW_VALUE", "b")))], ""),
    (f"Update(col[A] {Q}a{Q}{Q} to {Q}b{Q})", [],
     f"Could not process no 1: Update(col[A] {Q}a{Q}{Q} to {Q}b{Q})\n  Too many {Q} characters. Max 4 is supported\n"),
    ("Drop_Column(col[a]) Drop_Column(col[b])", [("DELETE_COLUMNS", (("COLUMN_LIST", ["a b"]),))], ""),
    ("Rename_Column(col[ä€😀], col[🙂])",
     [("RENAME_COLUMN", (("FROM_COLUMN_NAME", "ä€😀"), ("TO_COLUMN_NAME", "🙂")))], ""),
])
def test_worked_examples(line, steps, warnings):
    assert one(line) == (steps, warnings)
    assert read(line) == (steps, warnings)


def test_steps_are_steps_of_the_model():
    steps, _ = read_dp("Filter(col[a] > 1)\nDrop_Column(col[b])")
    assert all(type(s) is Step for s in steps)
    assert [s.step_type for s in steps] == [StepType.RUN_FILTER, StepType.DELETE_COLUMNS]
    assert steps[0].run_on_node is None


def test_continuations_comments_and_numbers():
    text = "# prepared\ncol[Big] = col[A] +\n    col[B]\nSort(col[A])"
    steps, warnings = one(text)
    assert steps == [("RUN_FORMULA", (("NEW_COLUMN_NAME", "Big"), ("FORMULA_EXPRESSION", "col[A] +col[B]")))]
    assert warnings == "Could not process line 3: Sort(col[A])\n"
    # a spaces-only line continues the line before with nothing (at the start it
    # opens the first, blank, line); empty lines take a number
    assert one("   \nx\n\ny\n\t\n")[1] == "Could not process line 2: x\nCould not process line 4: y\n"
    assert one("x\n   \ny")[1] == "Could not process line 1: x\nCould not process line 2: y\n"
    assert one(" x") == ([], "Could not process line 1: x\n")


@pytest.mark.parametrize("brk", ["\n", "\r\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"])
def test_line_breaks(brk):
    assert one(f"a{brk}b{brk}")[1] == "Could not process line 1: a\nCould not process line 2: b\n"


@pytest.mark.parametrize("text", ["", "\n\n", "# x\nInput_Columns(col[a])\n   \n"])
def test_nothing_to_read(text):
    assert read_dp(text) == ([], "")


def test_white_space_of_the_host():
    assert one("\u3000\u00a0Sort(x)\u2003\u205f")[1] == "Could not process line 1: Sort(x)\n"
    assert one("col[a] =\u00a0\u2000 1 ")[0][0][1][1] == ("FORMULA_EXPRESSION", "1")


def test_refuses_non_text():
    for bad in (None, b"x", 1):
        with pytest.raises(TypeError, match="dp_content"):
            read_dp(bad)
    assert read_dp(dp_content="Sort(x)")[1].startswith("Could not process")


PIECES = ["col[", "]", "=", " to ", "(", ")", '"', "Filter(", "Update(", "Rename_Column(", "Drop_Column(col[",
          "Hide_Column(col[", "Reorder_Columns(", "Input_Columns", "#", " ", "\t", "\n", "\r\n", "\r", "\x0c", "\u2028",
          "\x85", "\u3000", "a", "b", "é", "😀", "x y", "to", "])"]


def test_random_texts_equal_the_plain_reading():
    rng = random.Random(5)
    for _ in range(3000):
        text = "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 30)))
        steps, warnings = read_dp(text)
        assert (as_tuples(steps), warnings) == read(text), repr(text)


def test_collector_state_is_kept():
    import gc
    assert gc.isenabled()
    read_dp("Filter(x)")
    assert gc.isenabled()
    gc.disable()
    try:
        read_dp("Filter(x)")
        assert not gc.isenabled()
    finally:
        gc.enable()
