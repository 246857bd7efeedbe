"""basekinds hot calls against the same logic written in plain Python.

Prints, per case, our time, the plain-Python time and their ratio (below 1.0
means ours is faster). Not a test: figures vary with the machine.
"""
from __future__ import annotations

import json
import sys
from enum import Enum
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from benchutil import best  # noqa: E402
from tarvenacore.basekinds import OPResult, TRVConn, TrvDeserializer  # noqa: E402

# ---- plain-Python counterparts -------------------------------------------------


class PyResult:
    def __init__(self, unknown=None, success=None, warning=None, error=None, still_working=None,
                 status=None, msg=None, details=None, exc_info=None, exc_msg_in_details_only=False,
                 error_code=None, process_uuid=None, user_error=False):
        for name, value in (("status", status), ("msg", msg), ("details", details), ("process_uuid", process_uuid)):
            if value is not None and type(value) is not str:
                raise TypeError(name)
        self.process_uuid = process_uuid
        self.user_error = user_error
        if status:
            assert status in ("success", "warning", "error", "still_working", "unknown")
            self.status = status
        else:
            if unknown or not (success or warning or error or still_working):
                self.status = "unknown"
            if success:
                self.status = "success"
                assert not (warning or error or still_working)
            elif success is not None and warning is None and error is None and still_working is None:
                error = True
            if warning:
                self.status = "warning"
            if error:
                self.status = "error"
            if still_working:
                self.status = "still_working"
        self.msg = msg
        self.details = details
        self.error_code = error_code

    def to_json(self):
        return json.dumps(self.__dict__)


PyConn = Enum("PyConn", [(m.value, m.value) for m in TRVConn], type=str)


def py_from_value(cls, value):
    try:
        v = value.value
    except Exception:
        v = value
    key = str(v).upper()
    for member in cls:
        if str(member.value).upper() == key:
            return cls(member)
    raise ValueError(f"{value} is not a valid {cls}")


class PyDeserializer:
    @staticmethod
    def deserialize(new_instance, serialized_dict, property_name, child_class=None, is_list=False,
                    enum_class=None, is_date=False, *args, **kwargs):
        try:
            if serialized_dict is None:
                return
            if property_name not in serialized_dict:
                return
            value = serialized_dict[property_name]
            if value is None or not hasattr(new_instance, property_name):
                return
            if child_class is not None and not hasattr(child_class, "create_from_dict"):
                return
            if is_list:
                out = []
                for item in value:
                    out.append(child_class.create_from_dict(item) if child_class is not None else item)
                setattr(new_instance, property_name, out)
            elif child_class is not None:
                setattr(new_instance, property_name, child_class.create_from_dict(value))
            else:
                setattr(new_instance, property_name, value)
        except Exception:
            pass


class Child:
    __slots__ = ("d",)

    def __init__(self, d):
        self.d = d

    @classmethod
    def create_from_dict(cls, d):
        return cls(d)


class Target:
    def __init__(self):
        self.items = []


def report(name, ours, plain):
    print(f"{name:<48} ours {ours * 1e3:9.2f} ms   plain {plain * 1e3:9.2f} ms   ratio {ours / plain:5.2f}")


def main():
    n = 100_000
    report(f"{n:,} x OPResult(success=True).to_json()",
           best(lambda: [OPResult(success=True).to_json() for _ in range(n)]),
           best(lambda: [PyResult(success=True).to_json() for _ in range(n)]))

    texts = [m.value.lower() for m in TRVConn] * 2000
    report(f"{len(texts):,} x TRVConn.from_value (all kinds)",
           best(lambda: [TRVConn.from_value(t) for t in texts]),
           best(lambda: [py_from_value(PyConn, t) for t in texts]))

    saved = {"items": [{"i": i} for i in range(10_000)]}
    target = Target()
    report("deserialize 10k-item child list",
           best(lambda: TrvDeserializer.deserialize(target, saved, "items", Child, True)),
           best(lambda: PyDeserializer.deserialize(target, saved, "items", Child, True)))


if __name__ == "__main__":
    main()
