"""EngineHelper (the session of a configuration's engine, the remembered
distributed engine, job descriptions) and the engines facade, with the engine
helpers replaced by recorders."""
from __future__ import annotations

import json

import pytest

from tarvenacore.api_base import EngConf, S3ConnConf, SparkEngConf
from tarvenacore.basekinds import TRVEng
from tarvenacore.computekit import DaskHelper, EngineHelper, RapidsDaskHelper, SparkHelper, engines


@pytest.fixture
def helpers(monkeypatch):
    """Replaces the session and job-description operations of the three helpers
    with recorders; returns the list of (helper, operation, kwargs or desc)."""
    calls = []
    for cls in (SparkHelper, DaskHelper, RapidsDaskHelper):
        name = cls.__name__

        def session(*args, _name=name, **kwargs):
            assert not args
            calls.append((_name, "session", kwargs))
            return f"{_name}-session"

        def describe(desc, _name=name):
            calls.append((_name, "describe", desc))

        monkeypatch.setattr(cls, "get_or_create_session", staticmethod(session))
        monkeypatch.setattr(cls, "update_dist_engine_job_description", staticmethod(describe))
    return calls


def conf(kind) -> EngConf:
    c = EngConf()
    c.eng_type = kind  # any value, also texts that are no member
    return c


FORWARDED = {"conn_conf": None, "extra_conf_dict": None, "user_conf_dict": None, "executing_in_user_session": True}


@pytest.mark.parametrize("kind", [TRVEng.AUTO, TRVEng.PANDAS, TRVEng.RAPIDS, "PANDAS", "AUTO", "RAPIDS"])
def test_local_engines_get_no_session_and_are_not_remembered(helpers, kind):
    earlier = conf(TRVEng.DASK)
    EngineHelper._worker_singleton_dist_eng_conf = earlier
    assert EngineHelper.get_or_create_session(conf(kind)) is None
    assert EngineHelper._worker_singleton_dist_eng_conf is earlier
    assert helpers == []


def test_no_configuration_gets_no_session(helpers):
    assert EngineHelper.get_or_create_session(None) is None
    assert EngineHelper.is_distributed_engine() is False
    with pytest.raises(AssertionError) as err:
        EngineHelper.get_distributed_eng_type()
    assert str(err.value) == ""


@pytest.mark.parametrize("kind, helper", [
    (TRVEng.SPARK, "SparkHelper"), ("SPARK", "SparkHelper"), (TRVEng.DASK, "DaskHelper"),
    (TRVEng.RAPIDS_DASK, "RapidsDaskHelper"), ("RAPIDS_DASK", "RapidsDaskHelper"),
])
def test_distributed_engines_dispatch_and_are_remembered(helpers, kind, helper):
    c = conf(kind)
    conn = S3ConnConf(aws_access_key_id="k")
    result = EngineHelper.get_or_create_session(c, conn, {"e": 1}, {"u": 2}, False)
    assert result == f"{helper}-session"
    assert helpers == [(helper, "session", {"conn_conf": conn, "extra_conf_dict": {"e": 1},
                                           "user_conf_dict": {"u": 2}, "executing_in_user_session": False})]
    assert EngineHelper._worker_singleton_dist_eng_conf is c
    assert EngineHelper.is_distributed_engine() is True
    assert EngineHelper.get_distributed_eng_type() is kind
    EngineHelper.update_dist_engine_job_description("load")
    assert helpers[-1] == (helper, "describe", "load")


def test_unknown_engine_is_remembered_and_not_implemented(helpers, capture_logs):
    logs = capture_logs(EngineHelper.logger)
    with pytest.raises(NotImplementedError) as err:
        EngineHelper.get_or_create_session(conf("spark"))
    assert str(err.value) == "Creating session for spark is not implemented"
    assert EngineHelper.is_distributed_engine() is True
    assert EngineHelper.get_distributed_eng_type() == "spark"
    EngineHelper.update_dist_engine_job_description("x")
    assert logs.entries == [("WARNING", "Job description code not implemented for spark", False)]
    assert helpers == []


def test_the_last_distributed_engine_asked_for_wins(helpers):
    EngineHelper.get_or_create_session(SparkEngConf())
    EngineHelper.get_or_create_session(conf(TRVEng.DASK))
    assert EngineHelper.get_distributed_eng_type() is TRVEng.DASK
    EngineHelper.update_dist_engine_job_description("d")
    assert helpers[-1] == ("DaskHelper", "describe", "d")


def test_a_failing_helper_leaves_the_configuration_remembered(monkeypatch):
    def fail(**kwargs):
        raise ModuleNotFoundError("No module named 'distributed'")

    monkeypatch.setattr(DaskHelper, "get_or_create_session", staticmethod(fail))
    c = conf(TRVEng.DASK)
    with pytest.raises(ModuleNotFoundError):
        EngineHelper.get_or_create_session(eng_conf=c)
    assert EngineHelper._worker_singleton_dist_eng_conf is c


def test_job_description_without_a_session(capture_logs):
    logs = capture_logs(EngineHelper.logger)
    EngineHelper.update_dist_engine_job_description("nothing remembered")
    assert logs.entries == []
    # Spark remembered, but its session deleted or never created: one error line, no raise.
    EngineHelper._worker_singleton_dist_eng_conf = SparkEngConf()
    SparkHelper._singleton_session = None
    EngineHelper.update_dist_engine_job_description("no session")
    assert logs.entries == [("ERROR", "Could not update distributed engine description", True)]
    assert "No Spark session found" in logs.text


@pytest.mark.parametrize("cls", [EngineHelper, SparkHelper, DaskHelper, RapidsDaskHelper])
def test_job_description_takes_only_text(cls):
    with pytest.raises(TypeError, match=r"^Argument 'desc' has incorrect type \(expected str, got bytes\)$"):
        cls.update_dist_engine_job_description(b"x")


@pytest.mark.parametrize("cls", [DaskHelper, RapidsDaskHelper])
def test_dask_job_descriptions_change_nothing(cls):
    before = cls._singleton_client
    assert cls.update_dist_engine_job_description("any") is None
    assert cls._singleton_client is before


@pytest.mark.parametrize("kwargs, name, got", [
    ({"extra_conf_dict": []}, "extra_conf_dict", "list"),
    ({"user_conf_dict": "a=b"}, "user_conf_dict", "str"),
])
def test_engine_dispatch_refuses_settings_that_are_not_dicts(helpers, kwargs, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected dict, got {got}\)$"):
        EngineHelper.get_or_create_session(SparkEngConf(), **kwargs)
    assert helpers == [] and EngineHelper._worker_singleton_dist_eng_conf is None


# ---- engines facade ------------------------------------------------------------------

def test_engines_cannot_be_instantiated():
    with pytest.raises(SystemError) as err:
        engines()
    assert str(err.value) == ("engines class cannot be instantiated. Please call methods directly, "
                              "e.g. engines.some_method()")


def test_spark_session_needs_a_worker(helpers):
    with pytest.raises(SystemError) as err:
        engines.get_spark_session({"conn_conf": "S3"})
    assert str(err.value) == ("Tarvena AI Spark sessions require a Tarvena AI Worker. "
                              "Please run this code on a Worker.")
    assert helpers == [] and EngineHelper._worker_singleton_dist_eng_conf is None


S3_DICT = {"conn_type": "S3", "aws_access_key_id": "AK", "endpoint_url": "http://127.0.0.1:9"}


@pytest.fixture
def worker(monkeypatch):
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "i-1")


@pytest.mark.parametrize("form", ["dict", "json", "file", "record"])
def test_spark_session_connection_forms(helpers, worker, tmp_path, form):
    path = tmp_path / "conn.json"
    path.write_text(json.dumps(S3_DICT), encoding="utf-8")
    value = {"dict": S3_DICT, "json": json.dumps(S3_DICT), "file": str(path),
             "record": S3ConnConf(aws_access_key_id="AK", endpoint_url="http://127.0.0.1:9")}[form]
    assert engines.get_spark_session(value, {"spark.x": "1"}, "ignored", other=1) == "SparkHelper-session"
    (_, _, kwargs), = helpers
    record = kwargs.pop("conn_conf")
    assert type(record) is S3ConnConf and record.aws_access_key_id == "AK"
    assert record.endpoint_url == "http://127.0.0.1:9"
    assert kwargs == {"extra_conf_dict": None, "user_conf_dict": {"spark.x": "1"}, "executing_in_user_session": True}
    remembered = EngineHelper._worker_singleton_dist_eng_conf
    assert type(remembered) is SparkEngConf and remembered.eng_type is TRVEng.SPARK


@pytest.mark.parametrize("value", [None, "", {}])
def test_spark_session_without_a_connection(helpers, worker, value):
    engines.get_spark_session(conn_conf=value)
    assert helpers == [("SparkHelper", "session", FORWARDED)]


@pytest.mark.parametrize("value", ["not json", "/no/such/file.json", '{"conn_type": "NOPE"}', 42])
def test_spark_session_with_an_unreadable_connection(helpers, worker, value):
    with pytest.raises(ValueError) as err:
        engines.get_spark_session(value)
    assert str(err.value) == "Could not parse the connection param conn_conf"
    assert err.value.__cause__ is not None
    assert helpers == []


def test_spark_session_passes_file_errors_on(helpers, worker, tmp_path):
    path = tmp_path / "conn.json"
    path.write_bytes(b"\xff\xfe{")
    with pytest.raises(UnicodeDecodeError):
        engines.get_spark_session(str(path))


def test_delete_spark_session_ignores_its_arguments(monkeypatch):
    calls = []
    monkeypatch.setattr(SparkHelper, "delete_session", staticmethod(lambda: calls.append(1) or "dropped"))
    assert engines.delete_spark_session(1, 2, x=3) is None
    assert calls == [1]
