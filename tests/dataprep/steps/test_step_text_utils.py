import pytest

from tarvenacore.steps import Step


@pytest.mark.parametrize("code, out", [
    ("", ""),
    ("# a\n   # b\n\t#c", ""),
    ("    x = 1  # set x\n", "x = 1  \n"),
    ("\n   \nx", "\n\nx\n"),
    ("s = 'a#b'\n", "s = 'a\n"),
    ("a\r\nb\rc\nd", "a\nb\nc\nd\n"),
    ("a\x0bb\x1cc\u2028d\x85e", "a\nb\nc\nd\ne\n"),
    ("\u3000x # y", "x \n"),
    ('"""doc # not special"""', '"""doc \n'),
])
def test_remove_code_comments(code, out):
    assert Step.remove_code_comments(code) == out
    assert Step().remove_code_comments(code=code) == out


@pytest.mark.parametrize("value, out", [
    ("Text", "String"), ("Decimal", "Double"), ("Date Time", "DateTime"),
    ("text", "text"), ("DateTime", "DateTime"), ("Date  Time", "Date  Time"), ("Integer", "Integer"),
    ("Boolean", "Boolean"), ("", ""),
])
def test_get_developer_friendly_type(value, out):
    assert Step.get_developer_friendly_type(value) == out
    assert Step.get_developer_friendly_type(data_type=value) == out


class TextEnumLike(str):
    pass


@pytest.mark.parametrize("fn, arg", [("remove_code_comments", "code"), ("get_developer_friendly_type", "data_type")])
@pytest.mark.parametrize("bad", [None, 5, b"Text", TextEnumLike("Text")])
def test_text_utilities_refuse_non_text(fn, arg, bad):
    with pytest.raises(TypeError, match=rf"^Argument '{arg}' has incorrect type \(expected str, got "):
        getattr(Step, fn)(bad)


def test_step_type_member_is_no_plain_text_for_type_names():
    from tarvenacore.steps import StepType
    with pytest.raises(TypeError, match="^Argument 'data_type' has incorrect type"):
        Step.get_developer_friendly_type(StepType.LOAD)


@pytest.mark.parametrize("name, out", [
    ("Unnamed: 3", "_c3"),
    ("Unnamed: 1 and Unnamed: 2", "_c1 and _c2"),
    ("x Unnamed: 1", "x Unnamed: 1"),
    ("unnamed: 1", "unnamed: 1"),
    ("Unnamed:1", "Unnamed:1"),
])
def test_rename_col_for_spark(name, out):
    assert Step.rename_col_for_spark(col_name=name) == out


def test_rename_col_for_spark_keeps_the_very_object_and_refuses_numbers():
    name = "plain"
    assert Step.rename_col_for_spark(name) is name
    with pytest.raises(AttributeError):
        Step.rename_col_for_spark(5)
