"""The engine command runner: outputs, warnings, errors, the macOS retry,
the time-out, credential masking and the background runner."""
import os
import threading
import time
from pathlib import Path

import pytest

from tarvenacore import podsmith

NO_OUTPUT = ("An error occurred while running container code. Please try restarting your computer or "
             "re-installing container engine")


def below(word, text, err):
    return (f"The below {word} error occurred while running container command '{text}'.\n"
            f"If the problem persists, please try restarting your computer.\n\n{err}")


def test_output_is_returned_whatever_the_exit_status(helper, engine, logs, platform):
    engine.answer(["ps"], stdout="CONTAINER ID\r\nabc\n\n", exit=3)
    assert helper._run_command(["docker", "ps"]) == "CONTAINER ID\r\nabc\n\n"
    assert logs.entries == []
    assert engine.arg_lists() == [["ps"]]


def test_both_streams_return_output_and_warn_with_the_error_text(helper, engine, logs, platform):
    engine.answer(["pull"], stdout="done\n", stderr="layer warning\n")
    assert helper._run_command(["docker", "pull", "x"]) == "done\n"
    assert logs.entries == [("WARNING", "Container command docker pull x generated some error code: layer warning\n",
                             False)]


def test_nothing_printed_raises_the_generic_error(helper, engine, logs, platform):
    engine.answer(["ps"])
    with pytest.raises(RuntimeError) as err:
        helper._run_command(["docker", "ps"])
    assert str(err.value) == NO_OUTPUT
    assert logs.entries == []


@pytest.mark.parametrize("name, args, word", [
    ("docker", ["ps"], "docker"),
    ("podman", ["ps"], "podman"),
    ("podman", ["run", "docker.io/x"], "docker"),    # both words: docker first
    ("nerdctl", ["ps"], "container engine"),
    ("Docker", ["ps"], "container engine"),          # case counts
])
def test_standard_error_alone_names_the_engine(tmp_path, monkeypatch, helper, logs, platform, name, args, word):
    from peers.engine import StandInEngine
    eng = StandInEngine(tmp_path, monkeypatch, name=name)
    eng.answer([], stderr="Cannot connect to the engine\n", exit=1)
    with pytest.raises(RuntimeError) as err:
        helper._run_command([name, *args])
    assert str(err.value) == below(word, " ".join([name, *args]), "Cannot connect to the engine\n")
    assert str(err.value).endswith("\n\nCannot connect to the engine\n")


def test_program_that_cannot_start_warns_once_and_raises_the_generic_error(helper, logs, platform):
    with pytest.raises(RuntimeError) as err:
        helper._run_command(["no-such-engine-here", "ps"])
    assert str(err.value) == NO_OUTPUT
    assert logs.entries == [("WARNING", "Container error occurred running no-such-engine-here ps", True)]
    assert "FileNotFoundError" in logs.text


def test_output_that_is_not_utf8_fails_to_decode(helper, engine, platform):
    engine.answer(["ps"], stdout=b"\xff\xfe bad\n")
    with pytest.raises(UnicodeDecodeError):
        helper._run_command(["docker", "ps"])


def test_extra_environment_joins_the_callers(helper, engine, monkeypatch, platform):
    monkeypatch.setenv("CALLER_MARK", "kept")
    engine.answer(["run"], stdout="id\n")
    helper._run_command(["docker", "run"], {"HTTPS_PROXY": "http://u:p@h:1"})
    (call,) = engine.calls()
    assert call["env"]["CALLER_MARK"] == "kept" and call["env"]["HTTPS_PROXY"] == "http://u:p@h:1"
    assert call["cwd"] == os.getcwd()


def test_hanging_command_is_ended_after_the_time_out(helper, engine, monkeypatch, platform):
    monkeypatch.setattr(podsmith, "ENGINE_COMMAND_TIMEOUT_SEC", 1)
    engine.answer(["ps"], stdout="late\n", sleep=120)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as err:
        helper._run_command(["docker", "ps"])
    assert time.monotonic() - started < 60  # ended long before the command would have
    assert str(err.value) == "Container command 'docker ps' did not end within 1 seconds and was stopped"


def test_credentials_of_urls_are_masked_in_logs_and_errors_not_in_the_command(helper, engine, logs, platform):
    url = "https://robot:s3cr;et$(x)@registry.example:5000/team"
    engine.answer(["login", url], stdout="ok\n", stderr="warning\n")
    engine.answer(["pull"], stderr="denied\n", exit=1)
    helper._run_command(["docker", "login", url])
    with pytest.raises(RuntimeError) as err:
        helper._run_command(["docker", "pull", url])
    assert engine.arg_lists() == [["login", url], ["pull", url]]
    shown = [logs.text, str(err.value)]
    assert all("s3cr" not in text and "robot" not in text for text in shown)
    assert "https://***:***@registry.example:5000/team" in logs.text
    assert "https://***:***@registry.example:5000/team" in str(err.value)


class TestMacRetry:
    def test_empty_output_runs_again_from_usr_local_bin(self, helper, engine, monkeypatch, logs, platform):
        bin_dir = Path("/usr/local/bin")
        if not bin_dir.is_dir():
            pytest.skip("no /usr/local/bin on this machine")
        platform("mac")
        # The same stand-in reached both as given (relative to /usr/local/bin)
        # and behind the /usr/local/bin/ prefix.
        monkeypatch.chdir(bin_dir)
        relative = "../../.." + str(engine.program)
        engine.answer(["ps"], stdout="CONTAINER ID\n", program="/usr/local/bin/")
        engine.answer(["ps"])
        assert helper._run_command([relative, "ps"]) == "CONTAINER ID\n"
        assert [c["program"] for c in engine.calls()] == [relative, "/usr/local/bin/" + relative]
        assert logs.entries == []

    def test_second_attempt_that_cannot_start_passes_its_error(self, helper, engine, logs, platform):
        platform("mac")
        engine.answer(["ps"])
        with pytest.raises(FileNotFoundError):
            helper._run_command(["docker-standin-only", "ps"])
        assert logs.entries == [("WARNING", "Container error occurred running docker-standin-only ps", True)] * 2

    def test_empty_first_attempt_then_missing_program_warns_once(self, tmp_path, monkeypatch, helper, logs,
                                                                 platform):
        from peers.engine import StandInEngine
        eng = StandInEngine(tmp_path, monkeypatch, name="engine-not-in-usr-local")
        eng.answer(["ps"])
        platform("mac")
        with pytest.raises(FileNotFoundError):
            helper._run_command(["engine-not-in-usr-local", "ps"])
        assert logs.entries == [("WARNING", "Container error occurred running engine-not-in-usr-local ps", True)]
        assert len(eng.calls()) == 1


class TestBackground:
    def test_returns_before_the_command_ends_on_a_plain_thread(self, helper, engine, new_threads, platform,
                                                               tmp_path):
        go_on = tmp_path / "go-on"
        engine.answer(["stop"], stdout="tarvena\n", until=go_on)  # the command ends only when the test lets it
        try:
            assert helper._run_command_async(["docker", "stop", "tarvena"]) is None
            assert len(new_threads.running()) == 1  # back while the command still waits to be let go
        finally:
            go_on.touch()
        (thread,) = new_threads()
        assert not thread.daemon
        assert engine.arg_lists() == [["stop", "tarvena"]]

    def test_failure_stays_on_its_thread(self, helper, engine, new_threads, monkeypatch, platform):
        seen = []
        monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_value))
        engine.answer(["stop"])
        helper._run_command_async(["docker", "stop", "tarvena"])
        new_threads()
        assert [str(e) for e in seen] == [NO_OUTPUT]
