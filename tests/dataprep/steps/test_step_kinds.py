import ast
import enum
import inspect
import json
from pathlib import Path
from typing import Union

import pytest

from tarvenacore import steps
from tarvenacore.steps import StepParam, StepType

STEP_TYPES = [
    "LOAD", "SAVE", "JOIN", "DELETE_COLUMNS", "RENAME_COLUMN", "RENAME_COLUMNS", "CHANGE_COLUMN_TYPE",
    "RUN_FILTER", "RUN_FORMULA", "ONE_HOT", "CATEGORICAL_MAP", "SPLIT_COLUMN", "HANDLE_MISSING",
    "UPDATE_VALUES", "RUN_CODE", "SORT", "GROUP_BY", "TIME_SAMPLE", "PREDICT_API", "RUN_SQL",
    "NODE_HANDLE_MISSING_INFER", "NODE_PREDICT", "NODE_MODEL_BUILD", "NODE_RUN_SQL",
]


def test_members_in_order_and_each_is_the_text_of_its_name():
    assert [m.name for m in StepType] == STEP_TYPES
    assert len(StepParam) == 51
    assert list(StepParam)[:3] == ["CONN_CONF", "CONN_CONF_FILE", "NODE_ENG_CONF"]
    assert list(StepParam)[-1] == "MODEL_PROBLEM_TYPE"
    for cls in (StepType, StepParam):
        assert cls.__mro__[1:3] == (str, enum.Enum)
        for m in cls:
            assert m.value == m.name == str(m) == f"{m}" == m
            assert hash(m) == hash(m.name)
    assert not set(StepType.__members__) & set(StepParam.__members__)
    assert StepType.LOAD != "load"
    assert StepType.RUN_SQL == "RUN_SQL"


@pytest.mark.parametrize("cls, value, member", [
    (StepType, "LOAD", StepType.LOAD),
    (StepType, "load", StepType.LOAD),
    (StepType, StepType.LOAD, StepType.LOAD),
    (StepParam, "column_name", StepParam.COLUMN_NAME),
    (StepType, type("Any", (), {"value": "run_sql"})(), StepType.RUN_SQL),
])
def test_from_value_finds(cls, value, member):
    assert cls.from_value(value) is member
    assert cls.from_value(value=value) is member


def test_from_value_accepts_members_of_other_enumerations_by_value():
    class Other(enum.Enum):
        X = "sort"

    assert StepType.from_value(Other.X) is StepType.SORT


@pytest.mark.parametrize("value, start", [
    ("load ", "load  is not a valid "),
    (None, "None is not a valid "),
    (5, "5 is not a valid "),
    ("", " is not a valid "),
    (StepParam.COLUMN_NAME, "COLUMN_NAME is not a valid "),
    ("filter", "filter is not a valid "),
])
def test_from_value_refuses_with_the_argument_and_class(value, start):
    with pytest.raises(ValueError) as err:
        StepType.from_value(value)
    assert str(err.value) == start + "<enum 'StepType'>"


def test_from_value_refusal_names_the_own_class():
    with pytest.raises(ValueError, match=r"^x is not a valid <enum 'StepParam'>$"):
        StepParam.from_value("x")


@pytest.mark.parametrize("value, expected", [
    ("LOAD", True), (StepType.LOAD, True), ("load", False), (StepType.SAVE, False), (None, False),
])
def test_is_load_step(value, expected):
    assert StepType.is_load_step(value) is expected


def test_from_value_and_is_load_step_carry_their_annotations_also_in_the_stub():
    from_value = {"value": Union[str, enum.Enum], "return": enum.Enum}
    declared = {(StepType, "from_value"): from_value, (StepParam, "from_value"): from_value,
                (StepType, "is_load_step"): {"step_type": "StepType", "return": bool}}
    stub = ast.parse(Path(steps.__file__).with_name("steps.pyi").read_text())
    scope = {}
    exec(compile(ast.Module([n for n in stub.body if isinstance(n, (ast.Import, ast.ImportFrom))], []),
                 "steps.pyi", "exec"), scope)
    for (owner, name), expected in declared.items():
        cls = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == owner.__name__)
        fn = getattr(owner, name)
        assert fn.__annotations__ == expected
        sig = inspect.signature(fn)
        assert {p.name: p.annotation for p in sig.parameters.values()} | {"return": sig.return_annotation} == expected
        node = next(n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == name)
        shown = {a.arg: eval(ast.unparse(a.annotation), scope) for a in node.args.args if a.annotation}
        assert shown | {"return": eval(ast.unparse(node.returns), scope)} == expected
    assert str(inspect.signature(StepType.from_value)) == "(value: Union[str, enum.Enum]) -> enum.Enum"
    assert StepType.from_value.__qualname__ == "StepType.from_value"


def test_text_keys_from_json_answer_through_members():
    params = json.loads('{"COLUMN_NAME": "a"}')
    assert params[StepParam.COLUMN_NAME] == "a"
    assert StepParam.COLUMN_NAME in params
    params[StepParam.COLUMN_NAME] = "b"
    assert params == {"COLUMN_NAME": "b"}


def test_members_as_json_keys_and_values_read_back():
    text = json.dumps({StepParam.TABLE_NAME: StepType.RUN_SQL})
    assert text == '{"TABLE_NAME": "RUN_SQL"}'
    key, value = next(iter(json.loads(text).items()))
    assert StepParam.from_value(key) is StepParam.TABLE_NAME
    assert StepType.from_value(value) is StepType.RUN_SQL


def test_module_binds_only_its_imports_and_classes():
    import base64
    import os

    from tarvenacore import steps
    from tarvenacore.api_base import ConnConf, ConnConfFactory
    from tarvenacore.api_def import ModelConfig
    from tarvenacore.basekinds import TrvDeserializer

    names = {n for n in vars(steps) if not n.startswith("__")}
    assert names == {"TrvDeserializer", "ConnConf", "ConnConfFactory", "ModelConfig", "base64", "os", "Enum",
                     "Optional", "Union", "StepType", "StepParam", "Step"}
    assert (steps.TrvDeserializer, steps.ConnConf, steps.ConnConfFactory, steps.ModelConfig, steps.base64,
            steps.os) == (TrvDeserializer, ConnConf, ConnConfFactory, ModelConfig, base64, os)
    assert steps.Step.__module__ == "tarvenacore.steps" and steps.Step.__bases__ == (object,)
