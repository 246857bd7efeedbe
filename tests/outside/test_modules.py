"""Loading the pure-source modules, and their exception kinds."""
from __future__ import annotations

import pytest

from tarvenacore.exceptions import ProcessExecutionError, SSOError, UnauthorizedError

MODULES = ["util", "exceptions", "uncompiled", "sampling", "conf_model", "api_k8s"]


def test_modules_load_light_and_create_nothing(run_py, isolated_env, tmp_path):
    work = tmp_path / "cwd"
    work.mkdir()
    result = run_py(f"""
        import os, sys
        os.chdir({str(work)!r})
        for name in {MODULES!r}:
            __import__("tarvenacore." + name)
        heavy = [m for m in ("pandas", "numpy", "boto3", "duckdb", "dateutil", "webbrowser",
                             "tarvenacore.journaldesk", "tarvenacore.basekinds") if m in sys.modules]
        print("HEAVY", heavy)
    """, env={"PYTHONDONTWRITEBYTECODE": "1"}).check()
    assert "HEAVY []" in result.stdout
    assert list(isolated_env.iterdir()) == [] and list(work.iterdir()) == []


@pytest.mark.parametrize("name", ["OSHelper", "JsonLoader", "TrvList", "TRVTimer", "TRVDateUtil",
                                  "ObjectMetaTextUtil", "CodeMetaUtil", "SQLUtil", "CoreTextUtil",
                                  "FilePathUtil", "PythonModuleNameValidator", "VersionUtil",
                                  "BrowserHelper", "SSOError", "UnauthorizedError"])
def test_util_offers_every_name_callers_import(name):
    from tarvenacore import util

    assert hasattr(util, name)


def test_process_execution_error_carries_no_text():
    with pytest.raises(ProcessExecutionError) as info:
        raise ProcessExecutionError()
    assert str(info.value) == "" and isinstance(info.value, Exception)


def test_sso_error_wraps_and_chains_the_sdk_error():
    sdk_error = RuntimeError("token expired")
    with pytest.raises(SSOError) as info:
        try:
            raise sdk_error
        except RuntimeError as err:
            raise SSOError(err) from err
    assert info.value.__cause__ is sdk_error and info.value.original_error is sdk_error
    from tarvenacore.util import SSOError as FromUtil

    assert FromUtil is SSOError


def test_unauthorized_error_carries_its_message():
    from tarvenacore.util import UnauthorizedError as FromUtil

    assert FromUtil is UnauthorizedError
    assert str(UnauthorizedError("Unable to get access token")) == "Unable to get access token"
