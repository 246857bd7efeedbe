import re
from pathlib import Path

import pytest

from tarvenacore.basekinds import CoreDef

HOME_PATHS = {
    "WORKING_DIR": "/home/analyst/tarvena",
    "TEMP_FOLDER": "/home/analyst/.tarvena/temp",
    "TASKS_PATH": "/home/analyst/.tarvena/tasks",
    "AUTOSAVE_PATH": "/home/analyst/tarvena/autosave",
    "SYNC_DOWNLOAD_FOLDER_IN_LOCAL": "/home/analyst/tarvena/sync/download",
    "SYNC_UPLOAD_FOLDER_IN_LOCAL": "/home/analyst/tarvena/sync/upload",
    "MLFLOW_DEFAULT_DB": "/home/analyst/tarvena/mlflow/mlflow.db",
    "MLFLOW_DEFAULT_CONN_STR": "sqlite:////home/analyst/tarvena/mlflow/mlflow.db",
    "MLFLOW_DEFAULT_ARTIFACTS_DIR": "/home/analyst/tarvena/mlflow/mlruns",
    "UPLOAD_FOLDER_IN_NODE": "/home/ubuntu/tarvena/upload",
}


@pytest.mark.parametrize("home", ["/home/analyst", "/home/analyst/"])
def test_paths_follow_home_at_load(run_py, home):
    code = f"""
        import json, os
        from tarvenacore.basekinds import CoreDef
        os.environ["HOME"] = "/elsewhere"   # later changes are not seen
        print(json.dumps({{k: getattr(CoreDef, k) for k in {sorted(HOME_PATHS)!r}}}))
        print(os.path.exists("/home/analyst/tarvena"))
    """
    out = run_py(code, env={"HOME": home}).check().stdout.splitlines()
    import json
    assert json.loads(out[0]) == HOME_PATHS
    assert out[1] == "False"  # nothing is created while the catalogue is built


def test_literals_and_catalogues():
    assert CoreDef.CORE_VERSION == CoreDef.ADDITIONAL_PARAMS_CHANGED_VERSION == "24.3.0"
    assert CoreDef.KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS * 1024 == 102400
    assert CoreDef.API_AUTO_COMPRESS_SIZE == 10240
    assert CoreDef.RETRY_SEC_AFTER_CONNECTION_REFUSED == 1.0 and isinstance(CoreDef.RETRY_SEC_AFTER_CONNECTION_REFUSED, float)
    assert list(CoreDef.EXT_SVC_DEFAULT_PORTS.items()) == [("jupyter_lab", 9000), ("mlflow", 5500), ("sparkui", 4040)]
    assert CoreDef.SYNC_IGNORED_FILE_TYPES == (".DS_Store", ".pyc", ".so")
    assert CoreDef.PREDICT_API_COMPRESSION_ALGOS == ("lz4", "zlib", "deflate", "gzip")
    lists = [CoreDef.MODEL_REGRESSION_ALGO_LIST, CoreDef.MODEL_CLASSIFICATION_ALGO_LIST,
             CoreDef.MODEL_ANOMALY_DETECTION_ALGO_LIST, CoreDef.MODEL_CLUSTERING_ALGO_LIST,
             CoreDef.MODEL_TIME_SERIES_ALGO_LIST]
    assert [len(x) for x in lists] == [25, 18, 12, 9, 31]
    for rows in lists:
        codes = [r.split(" - ", 1)[0] for r in rows]
        assert len(set(codes)) == len(codes) and not any("-" in c for c in codes)
    assert CoreDef.MODEL_CLASSIFICATION_ALGO_LIST[4] == "svm - SVM - Linear Kernel"
    for name in ("CONTACT_US_PAGE_URL", "SAAS_MANAGE_CLOUD_URL", "SAAS_SERVICE_URL"):
        assert getattr(CoreDef, name).startswith("https://")
    assert CoreDef.CONTACT_US_PAGE_URL.endswith("/contact/")
    assert CoreDef.SAAS_MANAGE_CLOUD_PREVIEW_URL.endswith("/manage-cloud-preview/")


@pytest.mark.parametrize("change", [
    lambda: CoreDef.SYNC_IGNORED_FILE_TYPES.append("x"),
    lambda: CoreDef.REQUESTS_TO_SKIP_LOGGING.clear(),
    lambda: CoreDef.MODEL_REGRESSION_ALGO_LIST.__setitem__(0, "x"),
    lambda: CoreDef.EXT_SVC_DEFAULT_PORTS.__setitem__("mlflow", 1),
    lambda: CoreDef.EXT_SVC_DEFAULT_PORTS.pop("mlflow"),
])
def test_lists_and_tables_of_constants_are_read_only(change):
    with pytest.raises((AttributeError, TypeError)):
        change()
    assert CoreDef.EXT_SVC_DEFAULT_PORTS["mlflow"] == 5500 and CoreDef.SYNC_IGNORED_FILE_TYPES[-1] == ".so"


def immutable(name):
    return f"cannot set '{name}' attribute of immutable type 'CoreDef'"


@pytest.mark.parametrize("change, error, refusal", [
    (lambda: setattr(CoreDef, "CORE_VERSION", "0"), TypeError, immutable("CORE_VERSION")),
    (lambda: setattr(CoreDef, "SYNC_IGNORED_FILE_TYPES", [".x"]), TypeError, immutable("SYNC_IGNORED_FILE_TYPES")),
    (lambda: type.__setattr__(CoreDef, "CORE_VERSION", "0"), TypeError, immutable("CORE_VERSION")),
    (lambda: delattr(CoreDef, "API_DEFAULT_TIMEOUT_SEC"), TypeError, immutable("API_DEFAULT_TIMEOUT_SEC")),
    (lambda: setattr(CoreDef, "NEW_LIMIT", 1), TypeError, immutable("NEW_LIMIT")),
    (lambda: setattr(CoreDef(), "MAX_EXCEL_ROWS", 1), AttributeError,
     "CoreDef.MAX_EXCEL_ROWS is a constant and cannot be assigned"),
    (lambda: delattr(CoreDef(), "MAX_EXCEL_ROWS"), AttributeError,
     "CoreDef.MAX_EXCEL_ROWS is a constant and cannot be deleted"),
    # through the constant as the class holds it: neither it nor its kind takes another value or way to answer
    (lambda: object.__setattr__(vars(CoreDef)["CORE_VERSION"], "_values", {"CORE_VERSION": "0"}), AttributeError,
     "'_Constant' object has no attribute '_values'"),
    (lambda: setattr(type(vars(CoreDef)["CORE_VERSION"]), "__get__", lambda *_: "0"), TypeError,
     "cannot set '__get__' attribute of immutable type '_Constant'"),
])
def test_constants_cannot_be_assigned_or_deleted(change, error, refusal):
    with pytest.raises(error) as caught:
        change()
    assert str(caught.value) == refusal
    assert CoreDef.CORE_VERSION == "24.3.0" and CoreDef.SYNC_IGNORED_FILE_TYPES == (".DS_Store", ".pyc", ".so")
    assert CoreDef.API_DEFAULT_TIMEOUT_SEC == 7200 and CoreDef.MAX_EXCEL_ROWS == 1048576
    assert not hasattr(CoreDef, "NEW_LIMIT")


def test_a_test_value_is_seen_at_the_next_read_and_goes_with_the_test(monkeypatch):
    from coredef_values import set_constant

    with monkeypatch.context() as patch:
        set_constant(patch, "API_MAX_MESSAGE_FOOTER_LEN", 3)
        assert CoreDef.API_MAX_MESSAGE_FOOTER_LEN == CoreDef().API_MAX_MESSAGE_FOOTER_LEN == 3
        with pytest.raises(KeyError, match="CoreDef has no constant API_MAX_FOOTER"):
            set_constant(patch, "API_MAX_FOOTER", 3)
    assert CoreDef.API_MAX_MESSAGE_FOOTER_LEN == 50000


# a module's CoreDef replaced, or a constant set, other than through the tests' helper (its table included)
GOING_AROUND = re.compile(r'setattr\([^,\n]+,\s*"CoreDef"|setattr\(\s*CoreDef\b|\bCoreDef\.[A-Z_]+\s*=(?!=)'
                          r'|setitem\(\s*[\w.]*_coredef_values\b|_coredef_values\s*\[[^\]\n]+\]\s*=(?!=)'
                          r'|_coredef_values\.(?:update|pop|popitem|setdefault|clear|__setitem__)\(')


@pytest.mark.parametrize("line, found", [
    ('monkeypatch.setattr(ck, "CoreDef", types.SimpleNamespace(SPARKUI_PORT=1))', True),
    ('monkeypatch.setattr(CoreDef, "LOCK_DEFAULT_TIMEOUT_SEC", 0.2)', True),
    ("CoreDef.PROC_HEART_BEAT_SEC = 0.05", True),
    ("assert CoreDef.PROC_HEART_BEAT_SEC == 0.05", False),
    ('set_constant(monkeypatch, "PROC_HEART_BEAT_SEC", 0.05)', False),
    ('monkeypatch.setitem(basekinds._coredef_values, "PROC_HEART_BEAT_SEC", 0.05)', True),
    ('basekinds._coredef_values["PROC_HEART_BEAT_SEC"] = 0.05', True),
    ("basekinds._coredef_values.update(PROC_HEART_BEAT_SEC=0.05)", True),
    ('assert basekinds._coredef_values["PROC_HEART_BEAT_SEC"] == 5', False),
])
def test_the_scan_finds_a_test_going_around_the_helper(line, found):
    assert bool(GOING_AROUND.search(line)) is found


def test_tests_give_a_constant_another_value_only_through_the_helper():
    tests = Path(__file__).resolve().parents[2]
    found = [f"{path.relative_to(tests)}: {m.group(0)}" for path in sorted(tests.rglob("*.py"))
             if path != Path(__file__).resolve() for m in GOING_AROUND.finditer(path.read_text())]
    assert found == []


def test_hostforge_marker(run_py, tmp_path):
    marker_dir = "/home/ubuntu/.tarvena"
    marker = marker_dir + "/tarvenanode"
    import os
    if os.path.exists(marker) or os.geteuid() != 0:
        pytest.skip("needs root and a machine without the worker marker")
    code = "from tarvenacore.basekinds import CoreDef; print(CoreDef.IS_HOSTFORGE)"
    assert run_py(code).check().stdout.strip() == "False"
    created = [p for p in ("/home/ubuntu", marker_dir) if not os.path.exists(p)]
    try:
        os.makedirs(marker_dir, exist_ok=True)
        open(marker, "w").close()
        assert run_py(code).check().stdout.strip() == "True"
        os.remove(marker)
        os.mkdir(marker)  # a folder counts too
        assert run_py(code).check().stdout.strip() == "True"
    finally:
        if os.path.isdir(marker):
            os.rmdir(marker)
        elif os.path.exists(marker):
            os.remove(marker)
        for p in reversed(created):
            os.rmdir(p)
