"""Saved-connection records of tarvenacore.conf_model."""
from __future__ import annotations

import base64
import datetime as dt
import enum
import json

import pytest

from tarvenacore.conf_model import DefinedConnectionConfiguration, DefinedConnectionConfigurations


class Kind(str, enum.Enum):
    LOCAL_FILE = "LOCAL_FILE"


class FakeConnConf:
    def __init__(self):
        self.conn_type = Kind.LOCAL_FILE
        self.file_path = "/data/sales.csv"
        self.sample_size = 100
        self.options = {"sep": ";", "cols": ["a", "b"]}
        self.created = dt.datetime(2024, 1, 2, 3, 4, 5)


def record(uuid="u-1", conn_conf=None, **extra):
    return DefinedConnectionConfiguration(
        uuid=uuid, conn_conf=conn_conf if conn_conf is not None else FakeConnConf(), key="Sales/Q1",
        cloud="k8s", region_name="eu-1", can_write=False, owner_email="ann@example.com", **extra)


def test_record_fields_and_defaults():
    rec = record()
    assert (rec.uuid, rec.key, rec.cloud, rec.region_name, rec.can_write, rec.owner_email,
            rec.editable) == ("u-1", "Sales/Q1", "k8s", "eu-1", False, "ann@example.com", True)
    assert "ann@example.com" not in repr(rec) and "u-1" in repr(rec)


def test_holder_round_trips_records_in_order():
    holder = DefinedConnectionConfigurations(linkstore_conf_list=[
        record("u-1"), record("u-2", conn_conf={"conn_type": "S3", "key": "K"}),
        record("u-3", conn_conf='{"conn_type": "LOCAL_FILE"}', editable=False)])
    text = holder.to_base64_str()
    assert text.isascii() and base64.b64decode(text, validate=True)
    back = DefinedConnectionConfigurations.from_base64_str(text)
    got = back.linkstore_conf_list
    assert [r.uuid for r in got] == ["u-1", "u-2", "u-3"]
    assert all(isinstance(r, DefinedConnectionConfiguration) for r in got)
    assert got[0].conn_conf == {"conn_type": "LOCAL_FILE", "file_path": "/data/sales.csv",
                                "sample_size": 100, "options": {"sep": ";", "cols": ["a", "b"]},
                                "created": "2024-01-02T03:04:05"}
    assert got[1].conn_conf == {"conn_type": "S3", "key": "K"}
    assert got[2].conn_conf == '{"conn_type": "LOCAL_FILE"}' and got[2].editable is False
    for field in ("key", "cloud", "region_name", "can_write", "owner_email"):
        assert getattr(got[0], field) == getattr(holder.linkstore_conf_list[0], field)
    assert DefinedConnectionConfigurations.from_base64_str(back.to_base64_str()).linkstore_conf_list[0].conn_conf \
        == got[0].conn_conf


def test_empty_holder():
    holder = DefinedConnectionConfigurations(linkstore_conf_list=[])
    assert holder.linkstore_conf_list == []
    assert DefinedConnectionConfigurations.from_base64_str(holder.to_base64_str()).linkstore_conf_list == []


def test_users_change_the_list_in_place():
    holder = DefinedConnectionConfigurations(linkstore_conf_list=[])
    holder.linkstore_conf_list.append(record("a"))
    holder.linkstore_conf_list[0] = record("b")
    back = DefinedConnectionConfigurations.from_base64_str(holder.to_base64_str())
    assert [r.uuid for r in back.linkstore_conf_list] == ["b"]


def encode(obj) -> str:
    return base64.b64encode(json.dumps(obj).encode()).decode()


@pytest.mark.parametrize("text", [
    "not base64 !!", base64.b64encode(b"\xff\xfe").decode(), encode([1, 2]),
    encode({"version": 1}), encode({"version": 99, "linkstore_conf_list": []}),
    encode({"version": 1, "linkstore_conf_list": [1]}),
    encode({"version": 1, "linkstore_conf_list": [{"uuid": 5}]}),
    encode({"version": 1, "linkstore_conf_list": [{"can_write": "yes"}]}),
])
def test_unreadable_text_raises_value_error(text):
    with pytest.raises(ValueError):
        DefinedConnectionConfigurations.from_base64_str(text)


def test_errors_do_not_repeat_the_stored_content():
    secret = encode({"version": 1, "linkstore_conf_list": [{"uuid": 1, "conn_conf": {"k": "SECRET"}}]})
    with pytest.raises(ValueError) as info:
        DefinedConnectionConfigurations.from_base64_str(secret)
    assert "SECRET" not in str(info.value)


def test_values_without_plain_form_are_refused():
    class Opaque:
        __slots__ = ()

    with pytest.raises(TypeError):
        DefinedConnectionConfigurations(linkstore_conf_list=[record(conn_conf=Opaque())]).to_base64_str()
    with pytest.raises(TypeError):
        DefinedConnectionConfigurations(linkstore_conf_list=["not a record"]).to_base64_str()
