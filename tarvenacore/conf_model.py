"""Saved data connections: one record per connection and the holder of all of
them, which travels as one Base64 text in the core settings.

The Base64 text encodes UTF-8 JSON: ``{"version": 1, "linkstore_conf_list":
[<record>, ...]}``, each record the dictionary of `DefinedConnectionConfiguration.to_dict`.
A record's `conn_conf` is stored as plain data: a dictionary or text is kept
as it is; a configuration record is stored as the dictionary of its
attributes (enumeration members by their value, date-times as ISO text,
nested records likewise). Read back, `conn_conf` is that plain data, which
`ConnConfFactory.create_or_get` turns into a record again.

The text may hold credentials of saved connections: it is meant for the
settings file only, and no error message here repeats its content.
"""
from __future__ import annotations

import base64
import binascii
import datetime as _dt
import json
from enum import Enum

__all__ = ["DefinedConnectionConfiguration", "DefinedConnectionConfigurations"]

_FORMAT_VERSION = 1


def _plain(value, _depth: int = 0):
    """`value` as JSON-ready data (see the module notes); TypeError for what has no plain form."""
    if _depth > 50:
        raise ValueError("Connection configuration is nested too deeply to be stored")
    if isinstance(value, Enum):
        return _plain(value.value, _depth + 1)
    if value is None or isinstance(value, (str, bool, int, float)):
        return value
    if isinstance(value, (_dt.datetime, _dt.date, _dt.time)):
        return value.isoformat()
    if isinstance(value, dict):
        return {str(k): _plain(v, _depth + 1) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v, _depth + 1) for v in value]
    attrs = getattr(value, "__dict__", None)
    if isinstance(attrs, dict):
        return {str(k): _plain(v, _depth + 1) for k, v in attrs.items()}
    raise TypeError(f"A value of type {type(value).__name__} cannot be stored in a saved connection")


class DefinedConnectionConfiguration:
    """One saved data connection.

    Fields: `uuid`, `conn_conf` (the connection's configuration: a record,
    or the plain data it was stored as), `key`, `cloud` and `region_name`
    (the region it was saved for), `can_write`, `owner_email` and `editable`
    (true unless given otherwise; records read back are editable).
    """

    _FIELDS = ("uuid", "conn_conf", "key", "cloud", "region_name", "can_write", "owner_email",
               "editable")

    def __init__(self, uuid=None, conn_conf=None, key=None, cloud=None, region_name=None,
                 can_write=True, owner_email="?@?.?", editable=True):
        self.uuid = uuid
        self.conn_conf = conn_conf
        self.key = key
        self.cloud = cloud
        self.region_name = region_name
        self.can_write = can_write
        self.owner_email = owner_email
        self.editable = editable

    def to_dict(self) -> dict:
        """The fields by name, as plain JSON-ready data."""
        return {name: _plain(getattr(self, name)) for name in self._FIELDS}

    @staticmethod
    def from_dict(d) -> "DefinedConnectionConfiguration":
        """Rebuild a record from `to_dict`'s form; missing fields take the defaults."""
        if not isinstance(d, dict):
            raise ValueError("A saved connection must be a JSON object")
        for name in ("uuid", "key", "cloud", "region_name", "owner_email"):
            if d.get(name) is not None and not isinstance(d[name], str):
                raise ValueError(f"Saved connection field {name} must be text")
        for name in ("can_write", "editable"):
            if name in d and not isinstance(d[name], bool):
                raise ValueError(f"Saved connection field {name} must be true or false")
        known = {name: d[name] for name in DefinedConnectionConfiguration._FIELDS if name in d}
        return DefinedConnectionConfiguration(**known)

    def __repr__(self) -> str:
        return (f"DefinedConnectionConfiguration(uuid={self.uuid!r}, key={self.key!r}, "
                f"cloud={self.cloud!r}, region_name={self.region_name!r})")


class DefinedConnectionConfigurations:
    """The holder of all saved connections; `linkstore_conf_list` is changed in place by its users."""

    def __init__(self, linkstore_conf_list=None):
        self.linkstore_conf_list = [] if linkstore_conf_list is None else linkstore_conf_list

    def to_base64_str(self) -> str:
        """The holder as Base64 text (standard alphabet, ASCII only)."""
        for item in self.linkstore_conf_list:
            if not isinstance(item, DefinedConnectionConfiguration):
                raise TypeError("linkstore_conf_list may hold only DefinedConnectionConfiguration "
                                f"records, found {type(item).__name__}")
        payload = {"version": _FORMAT_VERSION,
                   "linkstore_conf_list": [item.to_dict() for item in self.linkstore_conf_list]}
        text = json.dumps(payload, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
        return base64.b64encode(text.encode("utf-8")).decode("ascii")

    @staticmethod
    def from_base64_str(text) -> "DefinedConnectionConfigurations":
        """Rebuild the holder from `to_base64_str`'s text; ValueError for a text it cannot read."""
        if not isinstance(text, str):
            raise TypeError(f"Expected Base64 text, got {type(text).__name__}")
        try:
            raw = base64.b64decode(text.strip(), validate=True)
            payload = json.loads(raw.decode("utf-8"))
        except (binascii.Error, UnicodeDecodeError, ValueError):
            raise ValueError("Saved connections are not readable (bad Base64 or JSON)") from None
        if not isinstance(payload, dict) or not isinstance(payload.get("linkstore_conf_list"), list):
            raise ValueError("Saved connections have an unknown layout")
        if payload.get("version") != _FORMAT_VERSION:
            raise ValueError(f"Saved connections have an unknown format version "
                             f"{payload.get('version')!r}")
        return DefinedConnectionConfigurations(linkstore_conf_list=[
            DefinedConnectionConfiguration.from_dict(d) for d in payload["linkstore_conf_list"]])

    def __repr__(self) -> str:
        return f"DefinedConnectionConfigurations({len(self.linkstore_conf_list)} connections)"
