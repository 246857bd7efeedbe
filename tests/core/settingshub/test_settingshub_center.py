"""ConfigCenter: environment, attributes and background configuration threads."""
import inspect
import threading

import pytest

from tarvenacore.envkinds import TRVEnvironment
from tarvenacore.settingshub import ConfigCenter


class Recorder(ConfigCenter):
    """Overrides only configure: records the value and the thread it ran on."""

    def __init__(self):
        super().__init__()
        self.calls = []
        self.done = threading.Event()
        self.go = threading.Event()
        self.go.set()

    def configure(self, wait_before_running_in_secs=None):
        self.go.wait(30)
        self.calls.append((wait_before_running_in_secs, threading.current_thread()))
        self.done.set()


def configure_threads(center, before):
    """The threads started since `before` that run the center's configure."""
    return [t for t in set(threading.enumerate()) - before if getattr(t, "_target", None) == center.configure]


def test_attributes_and_environment():
    from tarvenacore.basesettings import basesettings_glbl

    center = ConfigCenter()
    assert list(vars(center)) == ["_basesettings", "logger"]
    assert center._basesettings is basesettings_glbl
    assert center.logger.name == "tarvena.core"
    assert center._environment() is TRVEnvironment.APP
    assert Recorder()._environment() is TRVEnvironment.APP
    assert center.configure() is None and center.configure(3) is None
    assert ConfigCenter.__bases__ == (object,) and ConfigCenter.__doc__ is None


@pytest.mark.parametrize("call, args, expected", [
    ("configure_async", (), None),
    ("configure_async", (7,), 7),
    ("refresh_async", (5,), 5),
    ("refresh_async", (), None),
])
def test_async_runs_configure_on_a_new_thread(call, args, expected):
    center = Recorder()
    center.go.clear()  # configure blocks until released: the call must not wait for it
    assert getattr(center, call)(*args) is None
    assert center.calls == []
    center.go.set()
    assert center.done.wait(30)
    [(value, thread)] = center.calls
    assert value == expected and thread is not threading.main_thread() and not thread.daemon


def test_keyword_argument():
    center = Recorder()
    center.configure_async(wait_before_running_in_secs=2)
    assert center.done.wait(30) and center.calls[0][0] == 2
    assert list(inspect.signature(ConfigCenter.refresh_async).parameters) == ["self", "wait_before_running_in_secs"]


@pytest.mark.parametrize("call", ["configure_async", "refresh_async"])
@pytest.mark.parametrize("value", [True, 2.5, "3"])
def test_refused_values_start_no_thread(call, value):
    center = Recorder()
    center.go.clear()  # a thread started by mistake would still be running below
    before = set(threading.enumerate())
    try:
        with pytest.raises(TypeError, match=r"^Argument 'wait_before_running_in_secs' has incorrect type "
                                            r"\(expected int, got \w+\)$"):
            getattr(center, call)(value)
        assert configure_threads(center, before) == [] and center.calls == []
    finally:
        center.go.set()


def test_error_in_configure_stays_on_its_thread():
    seen = []

    class Failing(ConfigCenter):
        def configure(self, wait_before_running_in_secs=None):
            seen.append(wait_before_running_in_secs)
            raise RuntimeError("boom")

    old_hook = threading.excepthook
    errors = []
    threading.excepthook = lambda args: errors.append(args.exc_value)
    before = set(threading.enumerate())
    try:
        Failing().configure_async(1)
        for t in set(threading.enumerate()) - before:
            t.join(30)
    finally:
        threading.excepthook = old_hook
    assert seen == [1] and [str(e) for e in errors] == ["boom"]
