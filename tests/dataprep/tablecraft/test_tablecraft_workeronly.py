"""Worker-only step analysis: the four rules, edited lists against applied
ones, snippet names used from several paths, the inferring missing-value step."""
from __future__ import annotations

import textwrap

import pandas as pd
import pytest

from tablecraft_support import b64, make_step
from tarvenacore.api_base import InMemoryConnConf, LocalFileConnConf
from tarvenacore.tablecraft import TableCraftC

T = TableCraftC

WORKER_CODE = textwrap.dedent("""
    from tarvenacore.util import worker_required

    @worker_required
    def heavy(df):
        return df
""")
LOCAL_CODE = "def light(df):\n    return df\n"


def sort_step(**extra):
    return make_step("SORT", COLUMN_LIST=["a"], **extra)


def code_step(code, path=None):
    params = {"CODE_BLOCK": b64(code)}
    if path is not None:
        params["SNIPPET_PATH"] = path
    return make_step("RUN_CODE", **params)


@pytest.fixture
def custom_code_reader(monkeypatch):
    """The custom-code reader of the formula and code evaluation, as it decodes a RUN_CODE step."""
    import base64

    def get_custom_code_block(step):
        return base64.b64decode(str(step.step_params["CODE_BLOCK"])).decode("utf-8")

    monkeypatch.setattr(T, "get_custom_code_block", staticmethod(get_custom_code_block), raising=False)


def test_rule_one_and_its_effect():
    node = make_step("NODE_PREDICT")
    assert T.has_node_only_step([node, "not a step"]) is True
    assert node.run_on_node is True
    marked = sort_step()
    marked.run_on_node = True
    assert T.has_node_only_step([marked]) is True
    assert T.has_node_only_step([]) is False
    assert T.has_node_only_step([sort_step()]) is False


def test_joins(tmp_path):
    in_memory = make_step("JOIN", CONN_CONF=InMemoryConnConf(df=pd.DataFrame()))
    on_file = make_step("JOIN", CONN_CONF=LocalFileConnConf(file_path=str(tmp_path / "f.csv")))
    assert T.has_node_only_step([in_memory]) is False
    assert T.has_node_only_step([in_memory, on_file]) is True


def test_custom_code(custom_code_reader):
    assert T.has_node_only_step([code_step(LOCAL_CODE)]) is False
    assert T.has_node_only_step([code_step(WORKER_CODE)]) is True


def test_snippets(run_py):
    assert T.has_node_only_step([code_step(LOCAL_CODE, "snips/light.py")]) is False
    assert T.has_node_only_step([code_step(WORKER_CODE.replace("heavy", "clean"), "snips/clean.py")]) is True
    with pytest.raises(KeyError):
        T.has_node_only_step([make_step("RUN_CODE", SNIPPET_PATH="a/b.py")])
    # the snippet catalogue is imported only when a snippet step is reached
    code = f"""
    import sys
    sys.modules["tarvenacore.recipebox"] = None
    from tablecraft_support import make_step, b64
    from tarvenacore.tablecraft import TableCraftC
    print(TableCraftC.has_node_only_step([make_step("SORT", COLUMN_LIST=[])]))
    try:
        TableCraftC.has_node_only_step([make_step("RUN_CODE", SNIPPET_PATH="s/light.py", CODE_BLOCK=b64({LOCAL_CODE!r}))])
    except ImportError as e:
        print("ImportError")
    """
    import os
    out = run_py(code, env={"PYTHONPATH": os.path.dirname(__file__) + ":."}).check()
    assert out.stdout.split() == ["False", "ImportError"]


@pytest.mark.parametrize("bad", [None, (), "x"])
def test_lists_only(bad):
    for call in (lambda: T.has_node_only_step(bad), lambda: T.get_duplicate_snippets(bad),
                 lambda: T.analyze_node_sync_steps(bad, []), lambda: T.analyze_node_sync_steps([], bad)):
        with pytest.raises(TypeError, match="has incorrect type"):
            call()


def test_analyze_appended_steps(tmp_path):
    a, b = sort_step(), make_step("DELETE_COLUMNS", COLUMN_LIST=["x"])
    file_join = make_step("JOIN", CONN_CONF=LocalFileConnConf(file_path=str(tmp_path / "f.csv")))
    assert T.analyze_node_sync_steps([], []) == (False, False, False)
    assert T.analyze_node_sync_steps([a, b], [a, b, make_step("NODE_PREDICT")]) == (True, True, False)
    assert T.analyze_node_sync_steps([a, b], [a, b, sort_step()]) == (False, False, False)
    assert T.analyze_node_sync_steps([a, b], [a, b, file_join]) == (True, False, False)
    assert T.analyze_node_sync_steps([], [make_step("NODE_RUN_SQL")]) == (True, True, False)


def test_analyze_edits():
    a, b = sort_step(), make_step("DELETE_COLUMNS", COLUMN_LIST=["x"])
    b2 = make_step("DELETE_COLUMNS", COLUMN_LIST=["y"])
    assert T.analyze_node_sync_steps([a, b], [a]) == (False, False, True)
    assert T.analyze_node_sync_steps([a, b], [a, b2]) == (False, False, True)
    assert T.analyze_node_sync_steps([a, make_step("NODE_PREDICT")], [a]) == (False, False, True)
    applied, edited = make_step("NODE_PREDICT"), make_step("NODE_PREDICT")
    assert T.analyze_node_sync_steps([applied], [edited]) == (True, True, True)
    same = make_step("NODE_PREDICT")
    assert T.analyze_node_sync_steps([same], [same]) == (True, False, False)


@pytest.mark.parametrize("paths, names", [
    (["folder1/clean.py", "folder2/prep.py", "folder3/clean.py"], ["clean"]),
    (["folder1/clean.py", "folder1/clean.py"], []),
    (["a/clean.py", "b/clean.py", "c/clean.py", "a/prep.py", "b/prep.py"], ["clean", "prep"]),
    (["./x/clean.py", "x/clean.py"], ["clean"]),
])
def test_duplicate_snippets(paths, names):
    steps = [code_step(LOCAL_CODE, p) for p in paths]
    steps.insert(1, code_step(LOCAL_CODE))
    steps.append(make_step("SORT", SNIPPET_PATH="z/clean.py"))
    assert T.get_duplicate_snippets(steps) == names


def test_inferring_missing_values_needs_a_worker():
    with pytest.raises(SystemError, match=r"^Handling missing values using AI \(infer\) requires a Worker$"):
        T._step_node_handle_missing_infer(pd.DataFrame(), None)
