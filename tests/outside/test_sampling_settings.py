"""The worksheet sampling record of tarvenacore.sampling."""
from __future__ import annotations

import json
import types

import pytest

from tarvenacore.sampling import SamplingSettings

DEFAULTS = {"sampling_method": None, "sample_size_app": None, "sample_size_worker": None,
            "run_steps_only_on_cloud": False, "total_rows": None, "total_size_in_bytes": None,
            "total_rows_is_estimated": False}


def test_new_settings_hold_the_defaults_and_are_json_ready():
    settings = SamplingSettings()
    assert vars(settings) == DEFAULTS
    json.dumps(vars(settings))


def conn(**fields):
    return types.SimpleNamespace(**fields)


@pytest.mark.parametrize("fields, method, worker_size", [
    ({"sampling_method": "TOP", "sample_size": 100}, "TOP", 100),
    ({"sampling_method": "random", "sample_size": 50}, "RANDOM", 50),
    ({"sampling_method": "BOTTOM", "sample_size": None}, "BOTTOM", None),
    ({"sampling_method": None, "sample_size": 100}, "TOP", 100),
    ({"sampling_method": None, "sample_size": None}, "ALL", None),
    ({"sampling_method": "", "sample_size": 0}, "ALL", None),
    ({"sampling_method": "ALL", "sample_size": -1}, "ALL", None),
    ({}, "ALL", None),
])
def test_create_from_conn_conf_decides_the_method(fields, method, worker_size):
    settings = SamplingSettings.create_from_conn_conf(conn(sample_size_app=5, **fields))
    assert settings.sampling_method == method
    assert settings.sample_size_worker == worker_size
    assert settings.sample_size_app is None  # the client preview size does not limit a local read


@pytest.mark.parametrize("fields, error", [
    ({"sampling_method": "MIDDLE"}, ValueError),
    ({"sampling_method": 3}, TypeError),
    ({"sample_size": "100"}, TypeError),
    ({"sample_size": True}, TypeError),
])
def test_create_from_conn_conf_refuses_bad_records(fields, error):
    with pytest.raises(error):
        SamplingSettings.create_from_conn_conf(conn(**fields))


def test_manager_fields_can_be_set():
    settings = SamplingSettings()
    settings.total_rows = 1200
    settings.total_size_in_bytes = None
    settings.total_rows_is_estimated = True
    settings.run_steps_only_on_cloud = True
    assert "~1200" in str(settings) and "cloud" in str(settings)


def test_round_trip_through_the_worksheet_json():
    settings = SamplingSettings()
    settings.sampling_method = "RANDOM"
    settings.sample_size_app = 10
    settings.total_rows = 5
    stored = json.loads(json.dumps(vars(settings)))
    back = SamplingSettings.create_from_dict(stored)
    assert type(back) is SamplingSettings and vars(back) == vars(settings)


def test_create_from_dict_keeps_defaults_for_missing_and_ignores_unknown_keys():
    back = SamplingSettings.create_from_dict({"total_rows": 3, "legacy": "x"})
    assert vars(back) == {**DEFAULTS, "total_rows": 3}


@pytest.mark.parametrize("d, error", [
    ({"sampling_method": "SIDEWAYS"}, ValueError), ({"total_rows": "3"}, TypeError),
    ({"run_steps_only_on_cloud": 1}, TypeError), (["x"], TypeError), (None, TypeError),
])
def test_create_from_dict_refuses_bad_values(d, error):
    with pytest.raises(error):
        SamplingSettings.create_from_dict(d)


def test_text_form():
    assert str(SamplingSettings()).startswith("method AUTO")
    assert "SamplingSettings(" in repr(SamplingSettings())
