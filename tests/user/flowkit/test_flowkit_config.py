"""The worker configuration of an Airflow task: Airflow variables, then the
task's worker configuration file, then the DAG run's parameters; unset values
(None, "" and "None") never replace anything and are reported; lines name keys,
never values that are set."""
import json
import os
import sys
import threading

import pytest

from tarvenacore.flowkit import AirflowHelper

ALL = {"service_url": "https://c.example", "worker_size": "small", "worker_image": "img:1",
       "email": "ann@corp.example", "refresh_token": "rt-secret-123"}


def generate(dag, params=None, task_id="job"):
    return AirflowHelper._generate_worker_config(dag_folder=str(dag), task_id=task_id, params=params)


def test_variables_only(dag, variables, flow_logs):
    variables(**ALL)
    try:
        raise KeyError("the caller's own error, being handled")
    except KeyError:
        assert generate(dag) == ALL
    # the text only, at info level: no error is attached to the line
    assert flow_logs.entries == [("INFO", f"Worker configuration file {dag}/job_worker.json not found. Airflow DAG "
                                          "must provide settings via params passed from run DAG UI or global Airflow "
                                          "configuration.", False)]


def test_nothing_set_reports_every_key(dag, variables, flow_logs):
    variables(worker_size="", worker_image="None", email="none")
    config = generate(dag)
    assert list(config) == ["service_url", "worker_size", "worker_image", "email", "refresh_token"]
    assert config["email"] == "none"
    assert flow_logs.lines("WARNING") == [
        "Missing Worker configuration: key 'service_url' is 'None'. Worker might not launch",
        "Missing Worker configuration: key 'worker_size' is ''. Worker might not launch",
        "Missing Worker configuration: key 'worker_image' is 'None'. Worker might not launch",
        "Missing Worker configuration: key 'refresh_token' is 'None'. Worker might not launch",
    ]


def test_file_then_params(dag, variables, flow_logs):
    variables(**ALL)
    (dag / "job_worker.json").write_text(json.dumps(
        {"worker_size": "large", "worker_image": None, "email": "", "service_url": "None", "retries": 0,
         "gpu": False, "log_level": "INFO"}))
    params = {"email": "bob@corp.example", "log_level": "DEBUG", "unknown": "x", "worker_size": "", "refresh_token": None}
    config = generate(dag, params)
    assert config == {**ALL, "worker_size": "large", "email": "bob@corp.example", "retries": 0, "gpu": False,
                      "log_level": "DEBUG"}
    assert list(config)[5:] == ["retries", "gpu", "log_level"]
    info = flow_logs.lines("INFO")
    assert "Setting Worker config key 'worker_size' from worker configuration json file." in info
    assert not any("'worker_image'" in line or "'service_url'" in line for line in info)
    assert [line for line in info if line.startswith("Overriding")] == [
        "Overriding Worker config key 'email' from Airflow dag params.",
        "Overriding Worker config key 'log_level' from Airflow dag params."]


def test_params_never_add_keys(dag, monkeypatch, flow_logs):
    # no variables readable (no Airflow): only keys of the file can be overridden
    monkeypatch.setitem(sys.modules, "airflow.models", None)
    assert generate(dag, {"worker_size": "small", "email": "a@b.c"}) == {}
    assert flow_logs.lines("ERROR") == ["Could not import Airflow libraries. Most likely not running on Airflow. "
                                        "Please provide all required Worker configuration setting info"]
    assert flow_logs.lines("WARNING") == []


@pytest.mark.parametrize("content, error", [
    ("{not json", "Could not parse Worker config from file {path}"),
    ("[]", "Could not parse param dictionary from json file"),
    ("null", "Could not parse param dictionary from json file"),
    ("{}", None),
])
def test_unusable_files(dag, variables, flow_logs, content, error):
    variables(**ALL)
    path = dag / "job_worker.json"
    path.write_text(content)
    assert generate(dag) == ALL
    errors = flow_logs.entries
    assert [m for lvl, m, _ in errors if lvl == "ERROR"] == ([error.format(path=path)] if error else [])
    assert all(exc for lvl, _, exc in errors if lvl == "ERROR")  # with the error attached


def test_folder_in_place_of_the_file_and_bad_params(dag, variables, flow_logs):
    variables(**ALL)
    (dag / "job_worker.json").mkdir()
    assert generate(dag, params=["email"]) == ALL
    assert flow_logs.lines("ERROR") == [f"Could not parse Worker config from file {dag}/job_worker.json",
                                        "Could not parse param dictionary"]


def test_run_settings_in_airflows_parameter_container(dag, variables, flow_logs):
    from airflow.sdk.definitions.param import ParamsDict

    variables(**ALL)
    params = ParamsDict(AirflowHelper.get_airflow_params())
    params["worker_size"] = "large"
    params["email"] = "bob@corp.example"
    params["log_level"] = "DEBUG"
    config = generate(dag, params)
    assert config == {**ALL, "worker_size": "large", "email": "bob@corp.example"}
    assert [line for line in flow_logs.lines("INFO") if line.startswith("Overriding")] == [
        "Overriding Worker config key 'worker_size' from Airflow dag params.",
        "Overriding Worker config key 'email' from Airflow dag params."]


def test_worker_file_read_only_when_regular(dag, variables, flow_logs):
    variables(**ALL)
    path = dag / "job_worker.json"
    os.mkfifo(path)
    done = threading.Event()
    outcome = []
    threading.Thread(target=lambda: (outcome.append(generate(dag)), done.set()), daemon=True).start()
    if not done.wait(60):
        with open(path, "w"):  # a writer lets the blocked reader go
            pass
        done.wait(60)
        pytest.fail("reading the worker configuration file waited for a writer of a named pipe")
    assert outcome == [ALL]
    assert flow_logs.lines("ERROR") == [f"Could not parse Worker config from file {path}"]
    # a link to a regular file is read
    os.remove(path)
    (dag / "shared.json").write_text(json.dumps({"worker_size": "large"}))
    os.symlink(dag / "shared.json", path)
    assert generate(dag)["worker_size"] == "large"


def test_unreadable_variables(dag, monkeypatch, flow_logs):
    from airflow.models import Variable

    def broken(cls, key, default_var=None):
        raise RuntimeError("metadata database unreachable")

    monkeypatch.setattr(Variable, "get", classmethod(broken))
    assert generate(dag) == {}
    assert flow_logs.lines("ERROR") == ["Could not read Worker config from Airflow variables."]


def test_missing_dag_folder_and_argument_types(tmp_path):
    with pytest.raises(AssertionError, match="^Dag folder doesn't exist: .*/gone$"):
        generate(tmp_path / "gone")
    with pytest.raises(TypeError, match="task_id"):
        AirflowHelper._generate_worker_config(str(tmp_path), None)


def test_refresh_token_never_logged(dag, variables, flow_logs):
    variables(refresh_token="rt-from-variable-1")
    (dag / "job_worker.json").write_text(json.dumps({"refresh_token": "rt-from-file-2"}))
    config = generate(dag, {"refresh_token": "rt-from-param-3", "log_level": "DEBUG"})
    assert config["refresh_token"] == "rt-from-param-3"
    assert "rt-from" not in flow_logs.text


OTHER = "https://elsewhere.example"


@pytest.mark.parametrize("stored, file, params, refused", [
    # the run names another console: its own token, or refused
    (ALL, None, {"service_url": OTHER}, ("service_url", "Airflow dag params", "Airflow variables")),
    (ALL, None, {"service_url": OTHER, "refresh_token": "rt-run-own"}, None),
    (ALL, None, {"service_url": ALL["service_url"]}, None),
    ({"email": "a@b.c"}, ALL, {"service_url": OTHER},
     ("service_url", "Airflow dag params", "worker configuration json file")),
    # the file names another console than the variables' token
    (ALL, {"service_url": OTHER}, None, ("service_url", "worker configuration json file", "Airflow variables")),
    (ALL, {"service_url": OTHER, "refresh_token": "rt-file-own"}, None, None),
    # a token stored without a console goes to none named later
    ({"refresh_token": "rt-stored"}, None, {"service_url": OTHER}, ("service_url", "Airflow dag params", "")),
    # the region's other address key
    (ALL, {"url": ALL["service_url"]}, {"url": OTHER}, ("url", "Airflow dag params", "Airflow variables")),
    (ALL, {"url": ALL["service_url"]}, None, None),  # the token's own console under the other key
    # moved away and back: still its own console
    (ALL, {"service_url": OTHER}, {"service_url": ALL["service_url"]}, None),
    # no token stored: any console
    ({"email": "a@b.c", "service_url": "https://c.example"}, None, {"service_url": OTHER}, None),
    # the same console however its address is spelled, both ways
    *[(stored, None, {"service_url": run}, None) for stored, run in (
        (ALL, "https://c.example/"), (ALL, "HTTPS://C.Example"), (ALL, "https://c.example:443"),
        ({**ALL, "service_url": "https://C.EXAMPLE:443/"}, "https://c.example"),
        ({**ALL, "service_url": "http://c.example:80/console/"}, "HTTP://c.example/console"),
        (ALL, "https://c.example."),
        ({**ALL, "service_url": "https://bücher.example"}, "https://xn--bcher-kva.example"),
        ({**ALL, "service_url": "https://xn--bcher-kva.example/"}, "https://BÜCHER.example"),
        ({**ALL, "service_url": "http://[::1]:8000"}, "http://[0:0:0:0:0:0:0:1]:8000"))],
    # another user info, path, port or scheme is another console, both ways
    *[(stored, None, {"service_url": run}, ("service_url", "Airflow dag params", "Airflow variables"))
      for stored, run in (
        (ALL, "https://ann@c.example"), (ALL, "https://c.example/other"), (ALL, "https://c.example:8443"),
        (ALL, "http://c.example"), (ALL, "https://c.example:80"), (ALL, "https://c.example:not-a-port"),
        ({**ALL, "service_url": "https://ann@c.example/"}, "https://c.example"),
        ({**ALL, "service_url": "https://c.example/console"}, "https://c.example"),
        ({**ALL, "service_url": "http://c.example:443"}, "https://c.example"))],
], ids=["run-elsewhere", "run-own-token", "run-same", "file-token-run-elsewhere", "file-elsewhere",
        "file-own-token", "no-stored-console", "url-key", "url-key-own-console", "back-again", "no-token",
        "same-trailing-slash", "same-case", "same-default-port", "same-stored-spelled-out", "same-http-path",
        "same-root-dot", "same-idn-ascii", "same-idn-unicode", "same-ipv6-long",
        "other-userinfo", "other-path", "other-port", "other-scheme", "other-port-of-http", "other-bad-port",
        "other-stored-userinfo", "other-stored-path", "other-stored-scheme"])
def test_stored_token_only_to_its_console(dag, variables, stored, file, params, refused):
    variables(**stored)
    if file is not None:
        (dag / "job_worker.json").write_text(json.dumps(file))
    if refused is None:
        generate(dag, params)
        return
    key, by, token_from = refused
    with pytest.raises(ValueError, match=f"^Worker config key '{key}' from {by} names another console") as raised:
        generate(dag, params)
    assert token_from in str(raised.value) and f"Pass refresh_token together with {key}." in str(raised.value)
    assert "rt-" not in str(raised.value)
