"""The workflows facade and the task runner's checks before a worker is
involved: instantiation, argument types, DAG parameters, log levels, a
missing Airflow, a missing task file, deployment to the current region."""
import logging
import sys

import pytest

import tarvenacore.flowkit as flowkit
from flow_helpers import context
from tarvenacore.flowkit import AirflowHelper, workflows


def test_facade_is_never_instantiated():
    with pytest.raises(SystemError, match=r"^workflows class cannot be instantiated. Please call methods directly, "
                                          r"e.g. workflows.some_method\(\)$"):
        workflows()


def test_airflow_params():
    params = workflows.get_airflow_params()
    assert list(params) == ["service_url", "worker_size", "worker_image", "email", "refresh_token", "log_level"]
    for param in params.values():
        assert param.value is None and param.schema == {"type": ["null", "string"]}
    assert params["worker_size"].description == "Optional. Updated data pipeline Worker size. E.g. Medium, Large.."
    assert params["service_url"].description.startswith("Optional. Updated Tarvena AI service URL. You can run the "
                                                        "Worker on another cluster (Data mesh architecture) E.g. ")
    assert workflows.get_airflow_params() is not params


def test_run_refuses_positional_arguments_and_a_missing_airflow(dag, monkeypatch, capsys):
    with pytest.raises(TypeError):
        workflows.run_airflow_task({"dag": 1})
    with monkeypatch.context() as patched, pytest.raises(
            ModuleNotFoundError, match="^Airflow is not installed. Please use this method on an Airflow system, "
                                       "e.g. Tarvena AI Airflow.$") as caught:
        patched.setitem(sys.modules, "airflow", None)
        workflows.run_airflow_task(**context(dag, "job"))
    assert caught.value.__cause__ is not None
    assert capsys.readouterr().out.startswith("Starting to run Tarvena AI Airflow task")


def test_missing_task_file_contacts_no_region(dag, monkeypatch, flow_logs):
    monkeypatch.setattr(flowkit, "regions", None)  # any use of the region API would fail differently
    with pytest.raises(FileNotFoundError, match=f"^Task file to run '{dag}/job.v2.py' not found. Please make sure"):
        workflows.run_airflow_task(**context(dag, "job.v2"))
    assert flow_logs.lines("INFO") == [f"Will run task id: job.v2 in dag folder: {dag}"]
    with pytest.raises(AssertionError):
        AirflowHelper.run_airflow_task(task_instance=None)


@pytest.mark.parametrize("level, effective, line", [
    ("WARNING", logging.WARNING, None),
    ("DEBUG", logging.DEBUG, "Changed log level to: DEBUG"),
    ("debug", None, "Unsupported log level debug. Please use DEBUG, INFO or WARNING"),
    ("", None, None),
])
def test_log_level(dag, flow_logs, level, effective, line):
    logger = logging.getLogger("tarvena.core.airflow")
    before = logger.level
    with pytest.raises(FileNotFoundError):
        AirflowHelper.run_airflow_task(**context(dag, "job", params={"log_level": level}))
    assert logger.level == (effective if effective is not None else before)
    if line:
        assert flow_logs.lines()[0] == line
    else:
        assert not any("log level" in m for m in flow_logs.lines())
    with pytest.raises(TypeError, match="log_level"):
        AirflowHelper.set_log_level(None)


class Region:
    def __init__(self):
        self.deployed = []

    def deploy_workflow(self, **kwargs):
        self.deployed.append(kwargs)


def test_deploy_to_the_current_region(monkeypatch):
    region = Region()
    monkeypatch.setattr(flowkit.regions, "current_region", staticmethod(lambda: region))
    assert workflows.deploy("flow", "daily") is None
    assert region.deployed == [{"service_key": "flow", "dag_key": "daily", "files_path": None}]
    monkeypatch.setattr(flowkit.regions, "current_region", staticmethod(lambda: None))
    with pytest.raises(ConnectionError, match="^Could not connect to current region$"):
        workflows.deploy("flow", "daily", "/dags")
    with pytest.raises(TypeError, match="service_key"):
        workflows.deploy(None, "daily")
