import pytest
from workcost import processor_time

from tarvenacore.recipebox import DocStringParser as D

EMPTY = {"short_description": "", "long_description": "", "params": [], "returns": ""}

FULL = """Summary line.

    Long text one
    long text two.

    :param first: the first
    :param second: the second
        continued here
    :returns: the result
        more result
    :raises ValueError: on bad input
    """


@pytest.mark.parametrize("doc", [None, ""])
def test_nothing(doc):
    assert D.parse_docstring(doc) == EMPTY


def test_full_docstring():
    out = D.parse_docstring(FULL)
    assert list(out) == ["short_description", "long_description", "params", "returns"]
    assert out["short_description"] == "Summary line."
    assert out["long_description"] == "Long text one\nlong text two."
    assert out["params"] == [{"name": "first", "doc": "the first\n"},
                             {"name": "second", "doc": "the second\ncontinued here\n"}]
    assert out["returns"] == "the result\nmore result\n:raises ValueError: on bad input"


@pytest.mark.parametrize("doc, short, long", [
    ("  one line  ", "one line", ""),
    ("\n\n\n   First\n   rest", "First", "rest"),
    ("Sum\nmary\n\nmore", "Sum", "mary\n\nmore"),
])
def test_descriptions(doc, short, long):
    out = D.parse_docstring(doc)
    assert (out["short_description"], out["long_description"]) == (short, long)


@pytest.mark.parametrize("doc, params, returns, long", [
    # only ":param" and ":returns" open the fields section
    ("S\n\nText\n:return: x", [], "", "Text\n:return: x"),
    # a ":returns:" whose text starts on the next line is no result, but ends the long text
    ("S\n\nText\n:returns:\n  x", [], "", "Text"),
    # fields that do not match are dropped, and still end the field before them
    ("S\n\n:param a: A\n:param int b: B\n:param c:C\n:param  d: D", [{"name": "a", "doc": "A\n"}], "", ""),
    # a field after ":returns:" is part of it and still listed
    ("S\n\n:returns: r\n:param a: A", [{"name": "a", "doc": "A"}], "r\n:param a: A", ""),
    # a type field stays in the text it follows; duplicates are kept
    ("S\n\n:param a: A\n:type a: int\n:param a: again", [{"name": "a", "doc": "A\n:type a: int\n"},
                                                        {"name": "a", "doc": "again"}], "", ""),
    # a field word in the middle of a line opens the section too
    ("S\n\nsee :parameters here", [], "", "see"),
    ("S\n\n:param naïve_名: unicode name", [{"name": "naïve_名", "doc": "unicode name"}], "", ""),
])
def test_fields(doc, params, returns, long):
    out = D.parse_docstring(doc)
    assert (out["params"], out["returns"], out["long_description"]) == (params, returns, long)


@pytest.mark.parametrize("text, out", [
    ("  a  ", "a"),
    ("  a\n    b\n      c", "a\nb\n  c\n"),
    ("a\r    b\r      c", "a\nb\n  c"),
    ("first\n   \n\t\n", "first\n"),
    (" \n  \n", ""),
    ("a\n\tb", "a\nb\n"),
    ("x\n  \u3000y", "x\ny\n"),  # any white space counts as indentation
])
def test_trim(text, out):
    assert D.trim(text) == out


def test_reindent():
    assert D.reindent("  a\n      b\n\n c  ") == "a\nb\n\nc"


@pytest.mark.parametrize("fn, arg, bad", [("trim", "docstring", None), ("reindent", "string", None),
                                          ("parse_docstring", "docstring", 5), ("trim", "docstring", b"x")])
def test_refuses_non_text(fn, arg, bad):
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type"):
        getattr(D, fn)(bad)


def test_patterns_are_compiled_class_attributes():
    import re
    assert D.PARAM_OR_RETURNS_REGEX.pattern == ":(?:param|returns)"
    assert D.PARAM_REGEX.flags & re.DOTALL and D.RETURNS_REGEX.flags & re.DOTALL


def test_long_hostile_docstring_is_parsed_quickly():
    doc = "S\n\n" + ":param a: " * 20000 + "x" * 100000
    with processor_time() as cost:
        D.parse_docstring(doc)
    assert cost.seconds < 5
