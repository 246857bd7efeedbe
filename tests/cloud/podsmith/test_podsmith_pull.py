"""The image pull in a terminal: the script in the settings folder and the
terminal programs it opens (stand-ins recording their arguments)."""
import shlex
import stat

import pytest

from peers.terminal import StandInTerminals


@pytest.fixture
def odd_home(tmp_path, monkeypatch):
    """A home folder whose path holds blanks and shell characters."""
    home = tmp_path / "a b;$(touch pwned)'q\"&"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def terminals(tmp_path, monkeypatch):
    return StandInTerminals(tmp_path, monkeypatch)


def executable(path):
    return bool(path.stat().st_mode & stat.S_IXUSR)


def test_linux_runs_the_script_in_a_gnome_terminal(helper, odd_home, terminals, platform, logs, tmp_path):
    marker = tmp_path / "pulled"
    command = f"echo pulled > {shlex.quote(str(marker))}"
    helper.pull_image(command)
    script = odd_home / ".tarvena" / "pull_image.command"
    assert script.read_text() == "#!/bin/bash\n" + command
    assert executable(script)
    assert terminals.calls() == [{"program": "gnome-terminal",
                                  "args": ["--", "bash", "-c", shlex.quote(str(script)) + ";exec bash"]}]
    assert marker.read_text() == "pulled\n"          # the quoted path reached the script
    assert not (odd_home.parent / "pwned").exists() and not (odd_home / "pwned").exists()
    assert logs.entries == [("DEBUG", "Pulling image using command: " + command, False)]


def test_mac_opens_the_script_in_terminal(helper, odd_home, terminals, platform, tmp_path):
    platform("mac")
    marker = tmp_path / "pulled"
    helper.pull_image(f"echo mac > {shlex.quote(str(marker))}")
    script = odd_home / ".tarvena" / "pull_image.command"
    assert executable(script)
    assert terminals.calls() == [{"program": "open", "args": ["-a", "Terminal", str(script)]}]
    assert marker.read_text() == "mac\n"


def test_windows_writes_the_command_alone_and_starts_cmd(helper, odd_home, terminals, platform):
    (odd_home / ".tarvena").mkdir()     # hiding a new settings folder needs Windows itself
    platform("windows")
    helper.pull_image("docker pull ghcr.io/x/tarvena:24.3.0")
    script = odd_home / ".tarvena" / "pull_image.cmd"
    assert script.read_text() == "docker pull ghcr.io/x/tarvena:24.3.0"
    assert not executable(script)                    # no chmod on Windows
    assert terminals.calls() == [{"program": "cmd", "args": ["/c", "start", "cmd", "/k", str(script)]}]


def test_second_pull_replaces_the_script_and_empty_commands_still_open(helper, odd_home, terminals, platform):
    helper.pull_image("echo first")
    helper.pull_image("")
    assert (odd_home / ".tarvena" / "pull_image.command").read_text() == "#!/bin/bash\n"
    assert len(terminals.calls()) == 2


def test_unknown_platform_writes_the_script_then_fails(helper, odd_home, terminals, platform, logs):
    platform("other")
    with pytest.raises(SystemError) as err:
        helper.pull_image("echo x")
    assert str(err.value) == "Don't know how to open ssh terminal for your OS"
    assert (odd_home / ".tarvena" / "pull_image.command").exists()
    assert terminals.calls() == []
    assert logs.lines("ERROR") == ["Could not start pulling image using command: echo x"]
    assert logs.entries[-1][2] is True


@pytest.mark.parametrize("how", ["missing", "failing"])
def test_terminal_that_does_not_open_goes_unnoticed(helper, odd_home, platform, logs, tmp_path, monkeypatch, how):
    if how == "missing":
        empty = tmp_path / "empty-bin"
        empty.mkdir()
        monkeypatch.setenv("PATH", str(empty))
    else:
        StandInTerminals(tmp_path, monkeypatch)
        monkeypatch.setenv("TERMINAL_STANDIN_FAIL", "1")
    assert helper.pull_image("echo x") is None
    assert logs.entries == [("DEBUG", "Pulling image using command: echo x", False)]


def test_script_that_cannot_be_written_opens_nothing(helper, odd_home, terminals, platform, logs):
    (odd_home / ".tarvena").mkdir()
    (odd_home / ".tarvena" / "pull_image.command").mkdir()   # a folder where the script goes
    with pytest.raises(IsADirectoryError):
        helper.pull_image("echo x")
    assert terminals.calls() == []
    assert logs.lines("ERROR") == ["Could not start pulling image using command: echo x"]
