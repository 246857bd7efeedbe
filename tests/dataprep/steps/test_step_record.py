import json
from pathlib import Path

import pytest

from tarvenacore.steps import Step, StepParam as P, StepType as T

SAVED = Path(__file__).parent / "data" / "saved_steps.json"
NEWER = "\nAre you using a newer version of the App to load .trv file?"


def test_step_without_arguments():
    a, b = Step(), Step()
    assert vars(a) == {"step_type": None, "step_params": {}, "run_on_node": None}
    assert list(vars(a)) == ["step_type", "step_params", "run_on_node"]
    assert a.step_params is not b.step_params
    assert a.will_run_on_node is False


def test_step_holds_the_callers_dictionary():
    params = {P.CODE_BLOCK: "select 1", P.TABLE_NAME: "t"}
    step = Step(T.RUN_SQL, params)
    params["LATER"] = 1
    assert step.step_params is params and "LATER" in step.step_params


def test_construction_arguments():
    step = Step(T.SORT, {P.COLUMN_LIST: ["a"]}, True, "extra", 2, something=3)
    assert (step.step_type, step.run_on_node) == (T.SORT, True)
    assert Step(step_type="RUN_SQL", step_params={"CODE_BLOCK": 1, "TABLE_NAME": 2}).step_type == "RUN_SQL"
    with pytest.raises(AssertionError, match="^Step parameter CODE_BLOCK is missing$"):
        Step(T.RUN_SQL, None)


class DictSub(dict):
    pass


@pytest.mark.parametrize("bad, got", [([], "list"), (DictSub(), "DictSub"), ("x", "str")])
def test_step_params_must_be_a_dict(bad, got):
    with pytest.raises(TypeError, match=rf"^Argument 'step_params' has incorrect type \(expected dict, got {got}\)$"):
        Step(T.RUN_SQL, bad)


@pytest.mark.parametrize("kind, run_on_node, answer, after", [
    (T.NODE_PREDICT, False, True, True),
    ("NODE_X", None, True, True),
    (T.RUN_SQL, True, True, True),
    (T.RUN_SQL, None, False, None),
    (T.RUN_SQL, 0, False, 0),
    ("node_predict", None, False, None),
])
def test_will_run_on_node(kind, run_on_node, answer, after):
    step = Step()
    step.step_type, step.run_on_node = kind, run_on_node
    assert step.will_run_on_node is answer
    assert step.run_on_node == after and type(step.run_on_node) is type(after)


def test_will_run_on_node_has_no_setter():
    with pytest.raises(AttributeError):
        Step().will_run_on_node = True


def test_create_from_dict_reads_any_case_and_text_keys():
    step = Step.create_from_dict({"step_type": "run_sql", "step_params": {"CODE_BLOCK": "q", "TABLE_NAME": "t"},
                                  "run_on_node": None, "other": 1})
    assert step.step_type is T.RUN_SQL
    assert step.step_params[P.CODE_BLOCK] == "q" and step.step_params[P.TABLE_NAME] == "t"
    assert step.run_on_node is None and not hasattr(step, "other")


def test_create_from_dict_null_params_give_an_empty_dictionary():
    step = Step.create_from_dict({"step_type": "NODE_HANDLE_MISSING_INFER", "step_params": None})
    assert step.step_params == {}


def test_create_from_dict_of_an_empty_dictionary(capture_logs):
    logs = capture_logs("tarvena.core")
    with pytest.raises(AttributeError, match="^Unknown step type None$"):
        Step.create_from_dict({})
    assert logs.lines("WARNING") == [f"Potential deserialization issue: {k} is not in serialized_dict{NEWER}"
                                     for k in ("step_type", "step_params", "run_on_node")]


def test_create_from_dict_null_kind_warns_only_for_missing_keys(capture_logs):
    logs = capture_logs("tarvena.core")
    with pytest.raises(AttributeError, match="^Unknown step type None$"):
        Step.create_from_dict({"step_type": None, "step_params": {}, "run_on_node": None})
    assert logs.records == []


def test_create_from_dict_unknown_kind_logs_the_conversion_error(capture_logs):
    logs = capture_logs("tarvena.core")
    with pytest.raises(AttributeError, match="^Unknown step type None$"):
        Step.create_from_dict({"step_type": "FILTER", "step_params": {}, "run_on_node": None})
    assert logs.entries == [("ERROR", "Could deserialize step_type", True)]


@pytest.mark.parametrize("bad, got", [([], "list"), (None, "NoneType")])
def test_create_from_dict_refuses_non_dicts(bad, got, capture_logs):
    logs = capture_logs("tarvena.core")
    with pytest.raises(TypeError, match=rf"^Argument 'step_dict' has incorrect type \(expected dict, got {got}\)$"):
        Step.create_from_dict(bad)
    assert logs.records == []


def test_saved_worksheet_steps_read_back_and_save_identically():
    """Steps saved in a worksheet file (written by an earlier version) must always read back."""
    text = SAVED.read_text(encoding="utf-8")
    saved = json.loads(text)["step_list"]
    steps = [Step.create_from_dict(d) for d in saved]
    assert [s.step_type for s in steps] == [T.from_value(d["step_type"]) for d in saved]
    assert all(type(s.step_type) is T for s in steps)
    again = json.dumps({"step_list": [vars(s) for s in steps]})
    assert json.loads(again) == json.loads(text)
    assert [json.dumps(vars(s)) for s in steps] == [json.dumps(d) for d in saved]


def test_round_trip_of_steps_built_in_process():
    from tarvenacore.api_base import ConnConfFactory, LocalFileConnConf

    conf = LocalFileConnConf(file_path="/data/a.csv", sample_size=10)
    built = [
        Step(T.LOAD, {P.CONN_CONF: conf, P.DF_DTYPE_DICT: {"a": "int64"}}),
        Step(T.PREDICT_API, {P.PREDICT_API_URL: "u", P.PREDICT_API_TOKEN: None, P.COLUMN_LIST: ["a", "é"],
                             P.PREDICT_API_BATCH_SIZE: 10, P.MODEL_FORECAST_HORIZON: 0.1}, run_on_node=False),
        Step(T.NODE_PREDICT, {P.NEW_COLUMN_NAME: "p", P.COLUMN_LIST: []}),
    ]
    built[2].will_run_on_node  # marks the worker-only step

    def converter(o):  # what a worksheet writes for a record held as a value
        return o.to_dict()

    for step in built:
        text = json.dumps(vars(step), default=converter, indent=2)
        back = Step.create_from_dict(json.loads(text))
        assert back.step_type is step.step_type
        assert back.run_on_node == step.run_on_node
        assert set(back.step_params) == set(step.step_params)
        for key, value in step.step_params.items():
            expected = value.to_dict() if hasattr(value, "to_dict") else value
            assert back.step_params[key] == expected
    assert vars(ConnConfFactory.create_or_get(Step.create_from_dict(
        json.loads(json.dumps(vars(built[0]), default=converter))).step_params[P.CONN_CONF])) == vars(conf)


def test_params_read_back_are_overwritten_through_members():
    step = Step.create_from_dict(json.loads('{"step_type": "PREDICT_API", "step_params": '
                                            '{"PREDICT_API_URL": "u", "PREDICT_API_TOKEN": "secret"}}'))
    step.step_params[P.PREDICT_API_TOKEN] = None
    assert step.step_params == {"PREDICT_API_URL": "u", "PREDICT_API_TOKEN": None}
