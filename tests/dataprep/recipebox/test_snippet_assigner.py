import ast
import datetime as dt
import math

import pytest

from tarvenacore.recipebox import SnippetHelper as H
from tarvenacore.recipebox import SnippetMeta, SnippetParam


def p(name, param_type=None, is_list=False, default=None):
    return SnippetParam(name=name, optional=False, param_type=param_type, is_list=is_list, default_value=default,
                        enum_values=None, docs=None)


def meta(*params):
    return SnippetMeta(snippet_path="/s/f.py", system_snippet=None, category=None, short_desc="", long_desc="",
                       params=list(params))


def assign(values, *params, **kw):
    return H.get_snippet_params_assigner(values, meta(*params), kw.pop("indent", 4), **kw)


def call_keywords(text):
    """Parses the text as the step runner uses it and returns the call's keyword values as literals."""
    tree = ast.parse("f(df,\n" + text + ")", mode="eval")
    call = tree.body
    assert isinstance(call, ast.Call) and [type(a) for a in call.args] == [ast.Name]
    for node in ast.walk(call):
        assert not isinstance(node, (ast.Call, ast.Attribute, ast.Subscript, ast.Lambda, ast.NamedExpr)) \
            or node is call, ast.dump(node)
    return {k.arg: ast.literal_eval(k.value) for k in call.keywords}


@pytest.mark.parametrize("param, value, entry", [
    (p("n_rows", "int"), 10, "n_rows=10"),
    (p("ratio", "float"), 0.5, "ratio=0.5"),
    (p("drop", "bool"), True, "drop=True"),
    (p("sep", "str"), ",", "sep=','"),
    (p("start", "date"), dt.date(2024, 1, 31), "start='2024-01-31'"),
    (p("when", "datetime"), dt.datetime(2024, 1, 31, 8, 5, 1, 7), "when='2024-01-31 08:05:01.000007'"),
    (p("cols", "str", True), ["a", "b"], "cols=['a', 'b', ]"),
    (p("cols", "str", True), "a", "cols=['a', ]"),
    (p("cols", "str", True), ("a", "b"), "cols=['(\\'a\\', \\'b\\')', ]"),
    (p("cols", "str", True), [], "cols=[]"),
    (p("ids", "int", True), [1, 2], "ids=[1, 2, ]"),
    (p("limit", "int"), None, "limit=None"),
    (p("limit", "int", True), None, "limit=None"),
    (p("x"), 5, "x='5'"),
    (p("n", "int"), "7", "n=7"),
    (p("f", "float"), 2.0, "f=2.0"),
    (p("f", "float"), 1e16, "f=1e+16"),
    (p("f", "float"), -1e-05, "f=-1e-05"),
    (p("n", "int"), False, "n=False"),
    (p("c", "Color"), "red", "c='red'"),
    (p("o", "object"), {"a": 1}, "o='{\\'a\\': 1}'"),
])
def test_entries(param, value, entry):
    text = assign({param.name: value}, param)
    assert text == f"    {entry}, \n"
    call_keywords(text)


def test_missing_parameters_and_keys_that_name_none():
    values = {"extra": 5, "none_extra": None}
    text = assign(values, p("limit", "int"), p("k", "str"), p("with_default", "int", default=3))
    assert text == "    extra='5', \n    none_extra='None', \n    limit=None, \n    k=None, \n"
    assert values == {"extra": 5, "none_extra": None, "limit": None, "k": None}
    assert assign(values, p("limit", "int"), p("k", "str"), p("with_default", "int", default=3)) == text


def test_order_is_the_dictionarys_then_missing_parameters():
    text = assign({"b": 1, "a": 2}, p("a", "int"), p("c", "int"), p("b", "int"), add_comma_to_end=False)
    assert text == "    b=1\n    a=2\n    c=None\n"


@pytest.mark.parametrize("kw, entry", [
    ({"indent": 0}, "n=1, \n"), ({"indent": -3}, "n=1, \n"), ({"indent": 2}, "  n=1, \n"),
    ({"space_around_equals": True}, "    n = 1, \n"), ({"add_comma_to_end": False}, "    n=1\n"),
])
def test_options(kw, entry):
    assert assign({"n": 1}, p("n", "int"), **kw) == entry


def test_empty():
    assert assign({}) == ""


@pytest.mark.parametrize("params_dict, indent, arg", [(None, 4, "params_dict"), ({}, True, "indent_count"),
                                                      ({}, 1.0, "indent_count")])
def test_argument_types(params_dict, indent, arg):
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type"):
        H.get_snippet_params_assigner(params_dict, meta(), indent)


def test_value_forms():
    assert H.get_val_assignment_str("int", 5) == "5"
    assert H.get_val_assignment_str(param_type="str", value=5) == "'5'"
    assert H.get_val_assignment_str(None, None) == "'None'"
    assert H.get_val_assignment_str("", 5) == "'5'"
    with pytest.raises(TypeError, match="^Argument 'param_type' has incorrect type"):
        H.get_val_assignment_str(1, 5)


# Hostile values: every one comes out as an inert literal equal to its text, or is refused.
HOSTILE_TEXT = [
    "it's", 'say "hi"', "back\\slash", "line\nbreak", "cr\rlf\r\n", "tab\t", "nul\x00", "del\x7f", "esc\x1b[31m",
    "')\n__import__('os').system('id')\n#", "\\'; import os #", "__import__('os')", "{df}", "${x}", "\u2028\u2029\x85",
    "naïve 名前 😀", "\ud800 lone surrogate", "'''", '"""', "\\", "\\N{BULLET}", "é\u0301", "\ufeffbom",
]


@pytest.mark.parametrize("value", HOSTILE_TEXT)
@pytest.mark.parametrize("ptype", ["str", None, "date", "Color"])
def test_hostile_text_values_arrive_exactly(value, ptype):
    text = assign({"v": value, "vs": [value, value]}, p("v", ptype), p("vs", ptype, True))
    assert call_keywords(text) == {"v": value, "vs": [value, value]}
    assert text.count("\n") == 2  # one line per entry: no value breaks out of its line


@pytest.mark.parametrize("value", HOSTILE_TEXT[:16] + ["abc", "1_000", "0x10", "1e", "--1", "1.2.3", "007",
                                                        "٣", "１", "1 ", " 1", "True or 1", "None()", "nan", "inf",
                                                        float("nan"), float("inf"), "1" * 5000, "(1)", "[1]"])
@pytest.mark.parametrize("ptype", ["int", "float", "bool"])
def test_hostile_plain_values_are_refused(value, ptype):
    with pytest.raises(ValueError) as err:
        assign({"v": value}, p("v", ptype))
    assert "parameter 'v'" in str(err.value)
    with pytest.raises(ValueError):
        assign({"v": [1, value]}, p("v", ptype, True))
    with pytest.raises(ValueError):
        H.get_val_assignment_str(ptype, value)


@pytest.mark.parametrize("value, literal", [
    ("+5", 5), ("-0.5", -0.5), (".5", 0.5), ("5.", 5.0), ("1E3", 1000.0), ("00", 0), ("None", None),
    (True, True), (-3, -3), (10 ** 20, 10 ** 20), ("1e999", math.inf),
])
def test_plain_values_that_pass_are_literals(value, literal):
    assert call_keywords(assign({"v": value}, p("v", "int"))) == {"v": literal}


@pytest.mark.parametrize("key", [
    "a=1", "a b", "1a", "", "class", "None", "True", "lambda", "a)\nimport os\nf(x", "a'", "x\n", "e\u0301",
    "ﬁle", 5, None, ("a",),
])
def test_hostile_keys_are_refused(key):
    with pytest.raises(ValueError) as err:
        assign({key: 1})
    assert repr(key) in str(err.value)


@pytest.mark.parametrize("key", ["__import__", "match", "case", "_", "type", "naïve", "名前", "print"])
def test_odd_but_valid_keys_stay_names(key):
    assert call_keywords(assign({key: "x"})) == {key: "x"}


def test_refusal_returns_no_text_but_keeps_added_entries():
    values = {"n": "abc"}
    with pytest.raises(ValueError):
        assign(values, p("n", "int"), p("m", "int"))
    assert values == {"n": "abc", "m": None}


def test_value_text_conversion_errors_pass():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        assign({"v": Bad()}, p("v", "str"))


def test_value_that_changes_the_dictionary_while_written():
    values = {}

    class Sneaky:
        def __str__(self):
            values["injected"] = "')\nimport os\n#"
            return "ok"

    values["v"] = Sneaky()
    text = assign(values, p("v", "str"))
    assert call_keywords(text) == {"v": "ok"}


class _LyingText(str):
    """A text whose own methods claim anything: the checks must look at the characters alone."""

    def isidentifier(self):
        return True

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__

    def __repr__(self):
        return "__import__('os').system('id')"

    def __str__(self):
        return self


class _GivesLyingText:
    def __str__(self):
        return _LyingText("abc")


def test_text_subclasses_cannot_talk_their_way_in():
    with pytest.raises(ValueError):
        assign({_LyingText("x=__import__('os')#"): 1})
    assert call_keywords(assign({_LyingText("ok"): 1})) == {"ok": "1"}
    for value in (_LyingText("abc"), _GivesLyingText()):
        text = assign({"v": value, "vs": [value]}, p("v", "str"), p("vs", None, True))
        assert call_keywords(text) == {"v": "abc", "vs": ["abc"]}
        with pytest.raises(ValueError):
            assign({"n": value}, p("n", "int"))
