import json
import os
from pathlib import Path

import pytest

from tarvenacore.api_base import ConnConfFactory, LocalFileConnConf
from tarvenacore.api_def import ModelConfig
from tarvenacore.steps import Step, StepParam as P, StepType as T

LOCAL = {"conn_type": "DISKVIEW", "file_path": "/data/a.csv"}


def load_step(**params):
    return Step(T.LOAD, {getattr(P, k): v for k, v in params.items()})


@pytest.fixture
def builders(monkeypatch):
    """Records what the record builders receive; they still build the record."""
    seen = []
    real_conn, real_model = ConnConfFactory.create_or_get, ModelConfig.load

    def conn(value):
        seen.append(value)
        return real_conn(value)

    def model(value):
        seen.append(value)
        return real_model(value)

    monkeypatch.setattr(ConnConfFactory, "create_or_get", staticmethod(conn))
    monkeypatch.setattr(ModelConfig, "load", staticmethod(model))
    return seen


def test_inline_value_wins_and_the_file_is_not_opened(builders):
    step = load_step(CONN_CONF=LOCAL, CONN_CONF_FILE="/does/not/exist.json")
    conf = step.get_conn_conf()
    assert isinstance(conf, LocalFileConnConf) and conf.file_path == "/data/a.csv"
    assert builders == [LOCAL]


def test_inline_none_still_takes_the_inline_path(builders):
    assert load_step(CONN_CONF=None, CONN_CONF_FILE="/x.json").get_conn_conf() is None
    assert builders == [None]


def test_inline_tilde_reaches_the_builder_unchanged(builders):
    load_step(CONN_CONF={"conn_type": "DISKVIEW", "file_path": "~/a.csv"}).get_conn_conf()
    assert builders[0]["file_path"] == "~/a.csv"


@pytest.mark.parametrize("kind", [T.SAVE, T.JOIN])
def test_file_value_is_read_each_time(kind, tmp_path, builders):
    path = tmp_path / "conf.json"
    step = Step(step_params={P.CONN_CONF_FILE: str(path)})
    step.step_type = kind
    assert step.get_conn_conf() is None
    path.write_text(json.dumps(LOCAL))
    assert step.get_conn_conf().file_path == "/data/a.csv"
    path.write_text(json.dumps({**LOCAL, "file_path": "/b.csv"}))
    assert step.get_conn_conf().file_path == "/b.csv"
    assert builders == [json.dumps(LOCAL), json.dumps({**LOCAL, "file_path": "/b.csv"})]
    assert step.step_params == {P.CONN_CONF_FILE: str(path)}


def test_path_object_is_taken_as_its_text(tmp_path):
    path = tmp_path / "conf.json"
    path.write_text(json.dumps(LOCAL))
    assert load_step(CONN_CONF_FILE=path).get_conn_conf().file_path == "/data/a.csv"


@pytest.mark.parametrize("value, read", [
    ("~/conf/db.json", "/data/a.csv"),
    # only "~" alone or a leading "~/" is the home folder: "~other/..." is a
    # name of the current folder, and no other user's home is looked up
    ("~other/db.json", "/cwd-other.csv"),
    ("conf/~/db.json", "/cwd.csv"),
])
def test_home_folder_expansion(value, read, isolated_env, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (isolated_env / "conf").mkdir()
    (isolated_env / "conf" / "db.json").write_text(json.dumps(LOCAL))
    (tmp_path / "conf" / "~").mkdir(parents=True)
    (tmp_path / "conf" / "~" / "db.json").write_text(json.dumps({**LOCAL, "file_path": "/cwd.csv"}))
    (tmp_path / "~other").mkdir()
    (tmp_path / "~other" / "db.json").write_text(json.dumps({**LOCAL, "file_path": "/cwd-other.csv"}))
    (isolated_env.parent / (isolated_env.name + "other")).mkdir()
    (isolated_env.parent / (isolated_env.name + "other") / "db.json").write_text(
        json.dumps({**LOCAL, "file_path": "/homeother.csv"}))
    assert load_step(CONN_CONF_FILE=value).get_conn_conf().file_path == read


def test_home_folder_alone_names_a_folder(isolated_env):
    with pytest.raises(IsADirectoryError):
        load_step(CONN_CONF_FILE="~").get_conn_conf()


@pytest.mark.parametrize("params", [{}, {"CONN_CONF_FILE": ""}, {"CONN_CONF_FILE": "/nothing/here.json"}])
def test_no_settings_give_none(params):
    step = Step()
    step.step_type, step.step_params = T.LOAD, params
    assert step.get_conn_conf() is None


@pytest.mark.parametrize("kind, params", [
    (None, {"CONN_CONF": LOCAL}),
    (T.RUN_SQL, {"CONN_CONF": LOCAL}),
    (T.NODE_PREDICT, {"MODEL_CONF": {"model_name": "m"}}),
    (T.NODE_PREDICT, {"MODEL_CONF_FILE": "/x"}),
])
def test_other_kinds_give_none(kind, params, builders):
    step = Step(step_params=params)
    step.step_type = kind
    assert step.get_conn_conf() is None and step.get_model_conf() is None
    assert builders == []


def test_folder_raises_the_hosts_error(tmp_path):
    with pytest.raises(IsADirectoryError):
        load_step(CONN_CONF_FILE=str(tmp_path)).get_conn_conf()


def test_builder_error_passes_and_the_file_is_closed(tmp_path):
    path = tmp_path / "bad.json"
    path.write_text("not json")
    before = set(os.listdir("/proc/self/fd"))
    with pytest.raises(json.JSONDecodeError):
        load_step(CONN_CONF_FILE=str(path)).get_conn_conf()
    still_open = [os.readlink(f"/proc/self/fd/{fd}") for fd in set(os.listdir("/proc/self/fd")) - before
                  if os.path.exists(f"/proc/self/fd/{fd}")]
    assert str(path) not in still_open


@pytest.fixture
def open_dir():
    """A folder every user can enter (pytest's own temporary folders are root's only)."""
    import shutil
    import tempfile

    path = tempfile.mkdtemp(prefix="tc-steps-", dir="/tmp")
    os.chmod(path, 0o755)
    yield Path(path)
    shutil.rmtree(path)


def test_unreadable_file_raises_permission_error(open_dir, run_py):
    path = open_dir / "secret.json"
    path.write_text(json.dumps(LOCAL))
    os.chmod(path, 0o600)
    out = run_py(f"""
        import os
        from tarvenacore.steps import Step
        import tarvenacore.api_base
        os.setgid(65534); os.setuid(65534)
        s = Step("LOAD", {{"CONN_CONF_FILE": {str(path)!r}}})
        try:
            s.get_conn_conf()
        except PermissionError:
            print("refused")
    """).check().stdout
    assert out.strip() == "refused"


def test_model_settings_inline_and_from_file(tmp_path, builders):
    step = Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF: {"model_name": "m", "score": 0.5}})
    conf = step.get_model_conf()
    assert isinstance(conf, ModelConfig) and (conf.model_name, conf.score) == ("m", 0.5)
    path = tmp_path / "model.json"
    path.write_text(json.dumps({"model_name": "f"}))
    assert Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF_FILE: str(path)}).get_model_conf().model_name == "f"
    assert Step(T.NODE_MODEL_BUILD, {P.MODEL_CONF_FILE: str(tmp_path / "none")}).get_model_conf() is None
    assert step.get_conn_conf() is None
