import ast
import textwrap

import pytest

from tarvenacore.recipebox import SnippetHelper as H
from tarvenacore.recipebox import SnippetMeta

COLOR = """
from enum import Enum
class Color(str, Enum):
    RED = "red"
    BLUE = "blue"
"""


def read(code, path="/snips/cat/clean_names.py", **kw):
    return H.get_snippet_meta(snippet_path=path, code_block=textwrap.dedent(code), **kw)


def only_param(header, prelude=COLOR):
    meta = read(prelude + f"\ndef clean_names(df, {header}):\n    pass\n")
    assert not meta.has_errors, meta.short_desc
    [p] = meta.params
    return p


def test_empty_text():
    meta = read("", system_snippet=True, category="Cat")
    assert (meta.short_desc, meta.long_desc, meta.params, meta.has_errors) == (
        "ERROR: No functions found in snippet file", "", [], True)
    assert (meta.system_snippet, meta.category, meta.primary_function_name) == (True, "Cat", "clean_names")


def test_syntax_error_is_recorded_and_logged(capture_logs):
    logs = capture_logs("tarvena.core")
    meta = read("def clean_names(df:\n    pass\n")
    assert meta.has_errors and meta.params == []
    assert meta.short_desc.startswith("ERROR: SyntaxError: ")
    message = meta.short_desc[len("ERROR: SyntaxError: "):]
    assert meta.long_desc.startswith(message + "\n") and "SyntaxError" in meta.long_desc[len(message):]
    assert logs.entries == [("ERROR", "Could not parse snippet code for /snips/cat/clean_names.py", True)]


def test_null_byte_is_a_parse_failure(capture_logs):
    capture_logs("tarvena.core")
    meta = read("def clean_names(df):\n    pass\x00\n")
    assert meta.has_errors and meta.short_desc.startswith("ERROR: ")


def test_reading_never_runs_the_snippet(tmp_path):
    marker = tmp_path / "ran"
    meta = read(f"""
        open({str(marker)!r}, "w").write("x")
        import os; os.system("touch {marker}")
        class Color(str, Enum):
            RED = __import__("os").system("touch {marker}")
        def clean_names(df, n: int = __import__("os").getpid()):
            '''Doc.'''
            open({str(marker)!r}, "w")
    """)
    assert not marker.exists()
    assert [p.name for p in meta.params] == ["n"] and meta.params[0].default_value is None


@pytest.mark.parametrize("code, short", [
    ("def helper(df):\n    pass\n", "ERROR: clean_names() could not be located in snippet file."),
    ("async def clean_names(df):\n    pass\n", "ERROR: No functions found in snippet file"),
    ("def x(df): pass\nasync def clean_names(df):\n    pass\n", None),
    ("def x(df): pass\nclass A:\n    def clean_names(df): pass\n", None),
    ("def x(df): pass\nif True:\n    def clean_names(df): pass\n", None),
    ("def Clean_Names(df):\n    pass\n", "ERROR: clean_names() could not be located in snippet file."),
])
def test_missing_primary_function(code, short):
    meta = read(code)
    assert meta.has_errors and meta.params == []
    assert meta.short_desc == (short or "ERROR: clean_names() could not be located in snippet file.")


def test_primary_function_is_the_first_of_its_name():
    meta = read('''
        def other(df, z): pass
        def clean_names(df, a):
            """First."""
        def clean_names(df, b, c):
            """Second."""
    ''')
    assert meta.short_desc == "First." and [p.name for p in meta.params] == ["a"]


@pytest.mark.parametrize("header, message", [
    ("", "Primary function clean_names() must take at lease one parameter, df. E.g. def clean_names(df, ..):"),
    ("data", "The first parameter of the primary function clean_names() must be df. E.g. def clean_names(df, ..):"),
    ("*, df", "Primary function clean_names() must take at lease one parameter, df. E.g. def clean_names(df, ..):"),
])
def test_df_rule(header, message):
    with pytest.raises(AttributeError) as err:
        read(f"def clean_names({header}):\n    pass\n")
    assert str(err.value) == message


def test_only_df():
    meta = read("def clean_names(df):\n    '''Cleans.\n\n    Really.'''\n")
    assert (meta.params, meta.has_errors, meta.short_desc, meta.long_desc) == ([], False, "Cleans.", "Really.")


def test_defaults_in_header_order():
    meta = read("def clean_names(df, a, b=2, c='x', d=None, e=-1, f=[1], g=(1,), h=date(2024, 1, 1), i=x, j=1.5,"
                " k=True, *args, kw=3, **more):\n    pass\n")
    got = [(p.name, p.default_value) for p in meta.params]
    assert got == [("a", None), ("b", 2), ("c", "x"), ("d", None), ("e", None), ("f", None), ("g", None),
                   ("h", None), ("i", None), ("j", 1.5), ("k", True)]


def test_df_default_is_passed_over():
    [x] = read("def clean_names(df=None, x=1):\n    pass\n").params
    assert (x.name, x.default_value) == ("x", 1)


@pytest.mark.parametrize("prelude, default, value", [
    (COLOR, "Color.RED", "red"),
    (COLOR, "Color.PURPLE", None),
    (COLOR, "a.Color.RED", None),
    ("class Color(Enum):\n    RED = 'red'\n", "Color.RED", None),
    ("class Color(str, Enum):\n    RED = 1\n", "Color.RED", 1),
])
def test_enum_member_default(prelude, default, value):
    assert only_param(f"c: Color = {default}", prelude).default_value == value


# annotation -> (param_type, is_list, optional, enum_values)
CHOICES = [{"key": "RED", "value": "red"}, {"key": "BLUE", "value": "blue"}]


@pytest.mark.parametrize("annotation, expected", [
    (None, (None, False, False, None)),
    ("int", ("int", False, False, None)),
    ("str | None", ("str", False, True, None)),
    ("Optional[str]", ("str", False, False, None)),
    ("Union[int, None]", (None, False, False, None)),
    ("list", (None, True, False, None)),
    ("List", ("List", False, False, None)),
    ("List[int]", ("int", True, False, None)),
    ("list[int]", ("int", True, False, None)),
    ("LIST[int]", ("int", True, False, None)),
    ("List[int] | None", ("int", True, True, None)),
    ("Optional[List[int]]", (None, False, False, None)),
    ("typing.List[int]", ("int", False, False, None)),
    ("'float'", ("float", False, False, None)),
    ("List['str']", ("str", True, False, None)),
    ("datetime.date", (None, False, False, None)),
    ("Color", ("Color", False, False, CHOICES)),
    ("List[Color]", ("Color", True, False, CHOICES)),
    ("Color | None", ("Color", False, True, CHOICES)),
    ("None | int", (None, False, False, None)),
    ("int | str", ("int", False, False, None)),
    ("Int", ("Int", False, False, None)),
    ("dict[str, int]", (None, False, False, None)),
])
def test_annotations(annotation, expected):
    p = only_param("x" if annotation is None else f"x: {annotation}")
    assert (p.param_type, p.is_list, p.optional, p.enum_values) == expected


@pytest.mark.parametrize("prelude, choices", [
    ("class Color(str, Enum):\n    RED = auto()\n", None),
    ("class Color(str, Enum):\n    '''Doc.'''\n    A = 1\n    B: int = 2\n    C = D = 3\n    E = -4\n"
     "    F = X.y\n    G = X[0]\n    def m(self): pass\n", [{"key": "A", "value": 1}, {"key": "C", "value": 3}]),
    ("class Color(str, Enum):\n    A = 'a'\nclass Color(str, Enum):\n    B = 'b'\n",
     [{"key": "A", "value": "a"}, {"key": "B", "value": "b"}]),
    ("class Color(Enum, str):\n    A = 'a'\n", None),
    ("class Color(str, enum.Enum):\n    A = 'a'\n", None),
    ("class Color(str, Enum, object):\n    A = 'a'\n", None),
])
def test_enum_choices(prelude, choices):
    p = only_param("c: Color = 'given'", prelude)
    assert (p.param_type, p.enum_values, p.default_value) == ("Color", choices, "given")


def test_enum_member_with_element_target_fails():
    with pytest.raises(AttributeError):
        only_param("c: Color", "class Color(str, Enum):\n    x[0] = 1\n")


def test_docs_per_parameter():
    meta = read('''
        def clean_names(df, a, b, c):
            """Sum.

            :param a:    padded text   
            :param b: first
            :param b: second
            """
    ''')
    assert [p.docs for p in meta.params] == ["padded text", "first", None]


def test_worker_and_engines_come_from_the_code_inspection(monkeypatch):
    from tarvenacore.basekinds import TRVEng
    meta = read('''
        @worker_required
        @supported_engines("pandas", "DASK")
        def clean_names(df):
            pass
    ''')
    assert meta.worker_required is True and meta.supported_engines == [TRVEng.PANDAS, TRVEng.DASK]

    from tarvenacore import util
    seen = []
    monkeypatch.setattr(util.CodeMetaUtil, "is_worker_required_parsed",
                        staticmethod(lambda tree, name: seen.append((type(tree), name)) or "yes"))
    monkeypatch.setattr(util.CodeMetaUtil, "get_supported_engines_parsed", staticmethod(lambda tree, name: ("x",)))
    with pytest.raises(TypeError):
        read("def clean_names(df):\n    pass\n")
    assert seen == [(ast.Module, "clean_names")]


def test_argument_types():
    with pytest.raises(TypeError, match="^Argument 'code_block' has incorrect type"):
        H.get_snippet_meta(snippet_path="/a.py", code_block=b"def a(df): pass")
    with pytest.raises(TypeError, match="^Argument 'category' has incorrect type"):
        H.get_snippet_meta(snippet_path="/a.py", code_block="", category=1)
    with pytest.raises(TypeError, match="^Argument 'functions' has incorrect type"):
        H._parse_func(primary_function_name="a", functions=(), enum_classes=[])
    with pytest.raises(AssertionError, match=r"^Could not locate a\(\)$"):
        H._parse_func(primary_function_name="a", functions=[], enum_classes=[])


def test_param_docs_lookup():
    docs = {"params": [{"name": "a", "doc": "  x  "}, {"name": "a", "doc": "y"}]}
    assert H.get_function_param_docs(docs, "a") == "x"
    assert H.get_function_param_docs(docs, "b") is None
    assert H.get_function_param_docs({}, "a") is None
    assert H.find_enum_values([], "Color") is None


def test_record_type():
    assert type(read("def clean_names(df): pass")) is SnippetMeta
