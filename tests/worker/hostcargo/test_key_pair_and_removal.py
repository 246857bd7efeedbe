"""get_key_pair_pem_content and delete_instance_dir: a missing or empty copy,
removal of a folder with or without content, failures logged and swallowed,
and the Windows permission reset (run through recording stand-ins) with its
output that is not UTF-8."""
import shutil

import pytest

from hostcargo_helpers import tree


def test_key_pair_content_missing_empty_and_saved(manager, instances, pems, key_pair_file, tmp_path):
    assert manager.get_key_pair_pem_content("n1") is None
    assert tree(instances) == {"n1"}  # the folder was made, empty
    (instances / "n1" / "srv_aws.pem").write_text("")
    assert manager.get_key_pair_pem_content("n1") == ""
    manager.save_certificates("n2", pems.ca, pems.app, str(key_pair_file))
    assert manager.get_key_pair_pem_content("n2") == pems.key_pair
    crlf = tmp_path / "crlf.pem"
    crlf.write_bytes(b"-----BEGIN KEY-----\r\nabc\r\n-----END KEY-----\r\n")
    manager.save_certificates("n3", "ca", "app", str(crlf))
    assert manager.get_key_pair_pem_content("n3") == "-----BEGIN KEY-----\nabc\n-----END KEY-----\n"


def test_key_pair_content_of_a_folder_in_its_place_fails(manager, instances):
    (instances / "n1" / "srv_aws.pem").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        manager.get_key_pair_pem_content("n1")


def test_delete_removes_the_whole_folder_only(manager, instances, pems, key_pair_file, capture_logs):
    manager.save_certificates("n1", pems.ca, pems.app, str(key_pair_file))
    manager.save_ssh_connection_file("n1", "node.example")
    (instances / "n1" / "sub").mkdir()
    (instances / "n1" / "sub" / "f").write_text("x")
    manager.get_instance_dir("other")
    logs = capture_logs("tarvena.core")
    assert manager.delete_instance_dir("n1") is None
    assert tree(instances) == {"other"}
    assert logs.entries == [("DEBUG", "Deleted instance directory. instance uuid: n1", False)]


def test_delete_of_a_node_without_folder_makes_and_removes_it(manager, instances, capture_logs):
    logs = capture_logs("tarvena.core")
    manager.delete_instance_dir("never-seen")
    assert tree(instances) == set()
    assert logs.lines("debug") == ["Deleted instance directory. instance uuid: never-seen"]


@pytest.mark.parametrize("error", [RuntimeError("disk gone"), OSError(5, "I/O error")])
def test_delete_failure_is_logged_with_its_trace(manager, instances, capture_logs, monkeypatch, error):
    def broken(*a, **kw):
        raise error

    monkeypatch.setattr(shutil, "rmtree", broken)
    logs = capture_logs("tarvena.core")
    assert manager.delete_instance_dir("n1") is None
    assert logs.entries == [("ERROR", "Couldn't delete instance directory. instance uuid: n1", True)]
    assert str(error) in logs.text


def test_delete_lets_keyboard_interrupt_through(manager, monkeypatch):
    def interrupted(*a, **kw):
        raise KeyboardInterrupt

    monkeypatch.setattr(shutil, "rmtree", interrupted)
    with pytest.raises(KeyboardInterrupt):
        manager.delete_instance_dir("n1")


@pytest.mark.parametrize("with_copy", [True, False], ids=["copy", "no-copy"])
def test_delete_on_windows_resets_the_copy_then_removes(manager, instances, key_pair_file, windows, standins,
                                                        capture_logs, with_copy):
    if with_copy:
        manager.save_certificates("n1", "ca", "app", str(key_pair_file))
    windows(22631)
    logs = capture_logs("tarvena.core")
    manager.delete_instance_dir("n1")
    copy = str(instances / "n1" / "srv_aws.pem")
    assert standins.commands == [f'Icacls "{copy}" /Grant:r "%Username%":"(W)"', f"attrib -r {copy}"]
    assert standins.calls() == [("Icacls", [copy, "/Grant:r", "%Username%:(W)"]), ("attrib", ["-r", copy])]
    assert logs.entries == [
        ("DEBUG", "Windows remove for .pem, step1: std_out:Icacls out std_err:Icacls err", False),
        ("DEBUG", "Windows remove for .pem, step2: std_out:attrib out std_err:attrib err", False),
        ("DEBUG", "Deleted instance directory. instance uuid: n1", False),
    ]
    assert tree(instances) == set()


@pytest.mark.parametrize("bad, ran, debug_lines", [
    ("Icacls", ["Icacls"], 0),
    ("attrib", ["Icacls", "attrib"], 1),
])
def test_output_not_utf8_stops_the_reset_but_not_the_removal(manager, instances, windows, standins,
                                                             capture_logs, bad, ran, debug_lines):
    windows()
    standins.install(bad, stdout=b"ok", stderr=b"\xff\xfe")
    logs = capture_logs("tarvena.core")
    manager.delete_instance_dir("n1")
    copy = str(instances / "n1" / "srv_aws.pem")
    assert [name for name, _ in standins.calls()] == ran
    assert [e[0] for e in logs.entries] == ["DEBUG"] * debug_lines + ["ERROR", "DEBUG"]
    assert logs.entries[debug_lines] == ("ERROR", f"Could not change permissions for {copy}.", True)
    assert "UnicodeDecodeError" in logs.text
    assert logs.entries[-1][1] == "Deleted instance directory. instance uuid: n1"
    assert tree(instances) == set()


def test_permission_reset_never_raises(manager, capture_logs, monkeypatch):
    import subprocess

    def cannot_start(*a, **kw):
        raise FileNotFoundError(2, "No such file or directory", "/bin/sh")

    monkeypatch.setattr(subprocess, "Popen", cannot_start)
    logs = capture_logs("tarvena.core")
    # it makes no platform test of its own: the commands are tried here too
    assert manager._update_pem_perm_for_windows_remove("/x/srv_aws.pem") is None
    assert logs.entries == [("ERROR", "Could not change permissions for /x/srv_aws.pem.", True)]


def test_permission_setup_failure_reaches_the_caller(manager, monkeypatch):
    import subprocess

    def cannot_start(*a, **kw):
        raise FileNotFoundError(2, "No such file or directory", "/bin/sh")

    monkeypatch.setattr(subprocess, "Popen", cannot_start)
    with pytest.raises(FileNotFoundError):
        manager._update_pem_perm_for_windows("/x/srv_aws.pem")
