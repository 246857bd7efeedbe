"""The models facade: delegation to the current region with its checks,
model configurations, and MLflow signatures of a frame."""
import json

import pandas as pd
import pytest

from tarvenacore.api_def import ModelConfig
from tarvenacore.servingkit import models


class RecordingRegion:
    def __init__(self):
        self.calls = []

    def deploy_model(self, **kw):
        self.calls.append(("deploy_model", kw))
        return "ignored"

    def get_model_api_session_token(self, **kw):
        self.calls.append(("token", kw))
        return "tok"


@pytest.fixture
def current(monkeypatch):
    import tarvenacore.servingkit as servingkit
    region = RecordingRegion()

    class Regions:
        @staticmethod
        def current_region():
            return region

    monkeypatch.setattr(servingkit, "regions", Regions)
    return region


def test_facade_and_alias():
    assert models.ModelConfig is ModelConfig
    with pytest.raises(SystemError) as err:
        models()
    assert str(err.value) == ("models class cannot be instantiated. Please call methods directly, "
                              "e.g. models.some_method()")


def test_deploy_and_token_go_to_the_current_region(current):
    assert models.deploy("dk", "pfx", "churn") is None
    assert models.get_session_token("https://h/p/m/", True, "surplus", other=1) == "tok"
    assert models.get_session_token("https://h/p/m/") == "tok"
    assert current.calls == [
        ("deploy_model", {"deployment_key": "dk", "prefix": "pfx", "model_name": "churn", "model_dir": None}),
        ("token", {"api_url": "https://h/p/m/", "for_upload": True}),
        ("token", {"api_url": "https://h/p/m/", "for_upload": False})]


def test_texts_are_checked_before_the_region_is_asked(current):
    with pytest.raises(TypeError, match="Argument 'prefix' has incorrect type"):
        models.deploy("dk", 1, None)
    with pytest.raises(TypeError, match="Argument 'api_url' has incorrect type"):
        models.get_session_token(None)
    assert current.calls == []


def test_no_current_region(monkeypatch):
    import tarvenacore.servingkit as servingkit
    monkeypatch.setattr(servingkit, "regions", type("R", (), {"current_region": staticmethod(lambda: None)}))
    with pytest.raises(ConnectionError, match="Could not connect to current region"):
        models.deploy("dk", "pfx", "churn")


def test_load_config(tmp_path):
    path = tmp_path / "m.json"
    path.write_text(json.dumps({"model_name": "churn", "score": 0.9}))
    assert models.load_config({"model_name": "a"}).model_name == "a"
    assert models.load_config(str(path)).score == 0.9
    assert models.load_config('{"target": "y"}').target == "y"
    for bad in ("[1, 2]", " [] ", None, ModelConfig(), 3):
        with pytest.raises(ValueError) as err:
            models.load_config(bad)
        assert str(err.value) == "Wrong model config. Please provide a dict, json string or path to a json file"
    path.write_text("[1, 2]")  # a file whose JSON is no object
    with pytest.raises(ValueError, match="^Wrong model config"):
        models.load_config(str(path))
    with pytest.raises(ValueError, match="Malformed JSON"):  # the loader's own errors go on
        models.load_config("[1, ")


@pytest.mark.parametrize("dtype, member", [
    ("float64", "double"), ("float32", "double"), ("int64", "long"), ("int8", "long"), ("uint8", "string"),
    ("Int64", "string"), ("bool", "boolean"), ("boolean", "boolean"), ("datetime64[ns]", "datetime"),
    ("datetime64[ns, UTC]", "datetime"), ("object", "string"), ("string", "string"), ("category", "string"),
    ("timedelta64[ns]", "string"),
])
def test_mlflow_data_type(dtype, member):
    from mlflow.types import DataType
    column = pd.Series([1, 0])
    column = column.astype("datetime64[ns]").dt.tz_localize("UTC") if "UTC" in dtype else column.astype(dtype)
    frame = pd.DataFrame({"c": column})
    assert str(frame["c"].dtype) == dtype
    assert models.get_mlflow_data_type(frame, "c") == getattr(DataType, member)


def test_signatures_and_config():
    frame = pd.DataFrame({"a": [1.0], "y": [1], "b": ["x"]})
    sig = models.get_model_signature(frame, "y")
    assert [c.name for c in sig.inputs.inputs] == ["a", "b"] and [c.name for c in sig.outputs.inputs] == ["y"]
    sig = models.get_model_signature(frame, "")
    assert [c.name for c in sig.inputs.inputs] == ["a", "y", "b"] and sig.outputs is None
    only = models.get_model_signature(frame[["y"]], "y")
    assert only.inputs is None and only.outputs is not None
    with pytest.raises(AttributeError, match="No input or output schema was generated"):
        models.get_model_signature(pd.DataFrame())
    with pytest.raises(KeyError):
        models.get_model_signature(frame, "nope")
    text = models.get_model_signature_json(frame, "y")
    assert text == json.dumps(models.get_model_signature(frame, "y").to_dict())
    config = models.create_model_config(frame)
    assert (config.model_name, config.target, config.score) == (None, None, None)
    assert json.loads(config.model_signature_json)["outputs"] is None or "outputs" in config.model_signature_json
