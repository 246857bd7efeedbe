"""The time-outs a call asks of `requests`, in order: a time-out is tested by
the value the caller gives (and by the wait ending in the library's time-out
error), not by timing the wait, which a busy machine stretches."""
from __future__ import annotations

import requests


def timeouts_asked(monkeypatch) -> list:
    seen = []
    real = requests.Session.request

    def request(self, method, url, **kw):
        seen.append(kw.get("timeout"))
        return real(self, method, url, **kw)

    monkeypatch.setattr(requests.Session, "request", request)
    return seen
