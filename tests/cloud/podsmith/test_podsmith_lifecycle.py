"""Start, restart and stop in the background; forced removal in the foreground."""
import threading

import pytest

from peers.engine import StandInEngine

START_FAILED = "Error occurred while start/restart tarvena container"
STOP_FAILED = "Error occurred while stopping tarvena container"
DELETE_FAILED = "Error occurred while deleting tarvena container"


@pytest.mark.parametrize("call, args, info", [
    (lambda h: h.start_tarvena_container(), ["start", "tarvena"], "Started/Restarted tarvena container."),
    (lambda h: h.start_tarvena_container(reboot=True), ["restart", "tarvena"], "Started/Restarted tarvena container."),
    (lambda h: h.start_tarvena_container(1), ["restart", "tarvena"], "Started/Restarted tarvena container."),
    (lambda h: h.start_tarvena_container(reboot=""), ["start", "tarvena"], "Started/Restarted tarvena container."),
    (lambda h: h.stop_tarvena_container(), ["stop", "tarvena"], "Stopped tarvena container."),
])
def test_background_commands_return_at_once(helper, engine, logs, new_threads, tmp_path, call, args, info):
    go_on = tmp_path / "go-on"
    engine.answer([], stdout="tarvena\n", until=go_on)  # the command ends only when the test lets it
    try:
        assert call(helper) is None
        assert len(new_threads.running()) == 1  # back while the command still waits to be let go
        assert logs.entries == [("INFO", info, False)]
    finally:
        go_on.touch()
    assert len(new_threads()) == 1
    assert engine.arg_lists() == [args]


def test_podman_setting_names_the_program(tmp_path, monkeypatch, helper, setting, new_threads):
    eng = StandInEngine(tmp_path, monkeypatch, name="podman").answer([], stdout="tarvena\n")
    setting("container", "engine", "podman")
    helper.stop_tarvena_container()
    new_threads()
    assert helper.delete_tarvena_container().success
    assert [c["program"].rsplit("/", 1)[-1] for c in eng.calls()] == ["podman", "podman"]
    assert eng.arg_lists() == [["stop", "tarvena"], ["rm", "-f", "tarvena"]]


def test_missing_engine_fails_only_on_the_thread(helper, setting, logs, new_threads, monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_type))
    setting("container", "engine", "no-such-engine-installed")
    helper.start_tarvena_container()
    helper.stop_tarvena_container()
    new_threads()
    assert seen == [RuntimeError, RuntimeError]
    assert [e for e in logs.entries if e[0] != "WARNING"] == [
        ("INFO", "Started/Restarted tarvena container.", False), ("INFO", "Stopped tarvena container.", False)]


@pytest.mark.parametrize("operation, failure", [("start_tarvena_container", START_FAILED),
                                                ("stop_tarvena_container", STOP_FAILED)])
def test_thread_that_cannot_start_is_logged_and_raised(helper, engine, logs, monkeypatch, operation, failure):
    class NoThreads(threading.Thread):
        def start(self):
            raise RuntimeError("can't start new thread")
    monkeypatch.setattr(threading, "Thread", NoThreads)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        getattr(helper, operation)()
    assert logs.entries == [("ERROR", failure, True)]
    assert engine.calls() == []


def test_removal_reports_success(helper, engine, logs):
    engine.answer(["rm"], stdout="tarvena\n")
    result = helper.delete_tarvena_container()
    assert result.success and (result.status, result.msg) == ("success", None)
    assert engine.arg_lists() == [["rm", "-f", "tarvena"]]
    assert logs.entries == [("INFO", "Deleted tarvena container.", False)]


def test_failed_removal_is_an_error_result(helper, engine, logs):
    engine.answer(["rm"], stderr="Error: No such container: tarvena\n", exit=1)
    result = helper.delete_tarvena_container()
    assert (result.status, result.msg, result.details) == ("error", DELETE_FAILED, None)
    assert logs.entries == [("ERROR", DELETE_FAILED, True)]
    assert "No such container" in logs.text


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through_removal_and_listing(helper, monkeypatch, error):
    def interrupted(*_):
        raise error
    monkeypatch.setattr(helper, "_run_command", interrupted)
    with pytest.raises(error):
        helper.delete_tarvena_container()
    with pytest.raises(error):
        helper.list_trv_container_image_versions()
