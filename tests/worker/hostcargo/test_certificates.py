"""save_certificates: the two certificate files and the key pair copy, their
contents and permissions (owner-only from creation, whatever the umask), a
second save over the read-only copy, a missing key pair file, the icacls
commands of older Windows builds, and no key material in any log line."""
import locale
import os

import pytest

from hostcargo_helpers import mode, tree


@pytest.fixture(params=[0o022, 0o000], ids=["umask022", "umask000"])
def umask(request):
    old = os.umask(request.param)
    yield request.param
    os.umask(old)


def test_files_hold_the_given_texts_and_bytes_owner_only(manager, instances, pems, key_pair_file, umask):
    key_bytes = key_pair_file.read_bytes()
    assert manager.save_certificates("n1", pems.ca, pems.app, str(key_pair_file)) is None
    folder = instances / "n1"
    assert tree(folder) == {"srv_rootCA.pem", "app_user.pem", "srv_aws.pem"}
    assert (folder / "srv_rootCA.pem").read_text() == pems.ca
    assert (folder / "app_user.pem").read_text() == pems.app
    assert (folder / "srv_aws.pem").read_bytes() == key_bytes
    assert {f: mode(folder / f) for f in tree(folder)} == {
        "srv_rootCA.pem": 0o600, "app_user.pem": 0o600, "srv_aws.pem": 0o400}
    assert key_pair_file.read_bytes() == key_bytes  # the source is left as it was
    assert mode(folder) == 0o777 & ~umask  # the node folder itself: default permissions


def test_second_save_replaces_everything_including_the_read_only_copy(manager, instances, pems, tmp_path):
    first, second = tmp_path / "first.pem", tmp_path / "second.pem"
    first.write_bytes(b"first key\n")
    second.write_bytes(b"second key\r\nwith CRLF kept as bytes\n")
    manager.save_certificates("n1", "ca one", "app one", str(first))
    folder = instances / "n1"
    (folder / "app_user.pem").chmod(0o644)  # e.g. left by an older version
    manager.save_certificates("n1", "ca two", "app two", str(second))
    assert (folder / "srv_rootCA.pem").read_text() == "ca two"
    assert (folder / "app_user.pem").read_text() == "app two"
    assert (folder / "srv_aws.pem").read_bytes() == second.read_bytes()
    assert [mode(folder / f) for f in ("srv_rootCA.pem", "app_user.pem", "srv_aws.pem")] == [0o600, 0o600, 0o400]
    assert tree(folder) == {"srv_rootCA.pem", "app_user.pem", "srv_aws.pem"}  # no temporary file left


def test_text_mode_encoding_and_line_ends_of_the_platform(manager, instances, key_pair_file, monkeypatch):
    text = "line ünï\nline 2\n"
    manager.save_certificates("n1", text, text, str(key_pair_file))
    encoded = text.encode(locale.getpreferredencoding(False))
    assert (instances / "n1" / "srv_rootCA.pem").read_bytes() == encoded
    monkeypatch.setattr(os, "linesep", "\r\n")
    manager.save_certificates("n1", text, text, str(key_pair_file))
    assert (instances / "n1" / "app_user.pem").read_bytes() == encoded.replace(b"\n", b"\r\n")


def test_missing_key_pair_file_leaves_certificates_and_no_copy(manager, instances, pems, tmp_path, windows,
                                                               standins):
    windows(19045)
    missing = tmp_path / "gone.pem"
    with pytest.raises(FileNotFoundError) as err:
        manager.save_certificates("n1", pems.ca, pems.app, str(missing))
    assert err.value.filename == str(missing)
    folder = instances / "n1"
    assert tree(folder) == {"srv_rootCA.pem", "app_user.pem"}
    assert (folder / "app_user.pem").read_text() == pems.app
    assert standins.calls() == []  # the permission steps did not run


@pytest.mark.parametrize("param", ["uuid", "srv_rootCA_pem", "app_user_pem", "key_pair_full_path"])
@pytest.mark.parametrize("value", [None, 3, b"bytes"])
def test_argument_not_text_refused_before_anything_is_written(manager, instances, key_pair_file, param, value):
    args = {"uuid": "n1", "srv_rootCA_pem": "ca", "app_user_pem": "app", "key_pair_full_path": str(key_pair_file)}
    args[param] = value
    with pytest.raises(TypeError, match=f"Argument '{param}' has incorrect type"):
        manager.save_certificates(**args)
    assert tree(instances) == set()


def test_windows_before_build_20000_restricts_the_copy_with_icacls(manager, instances, pems, key_pair_file,
                                                                   windows, standins, capture_logs):
    windows(19045)
    logs = capture_logs("tarvena.core")
    manager.save_certificates("n1", pems.ca, pems.app, str(key_pair_file))
    copy = str(instances / "n1" / "srv_aws.pem")
    assert standins.commands == [
        f'icacls "{copy}" /Inheritance:r',
        f'Icacls "{copy}" /Grant:r "%Username%":"(R)"',
    ]
    # what the shell ran: inheritance removal first, then the read-only grant
    assert standins.calls() == [("icacls", [copy, "/Inheritance:r"]),
                                ("Icacls", [copy, "/Grant:r", "%Username%:(R)"])]
    assert logs.entries == [
        ("DEBUG", "Windows setup for .pem, step1: std_out:icacls out std_err:icacls err", False),
        ("DEBUG", "Windows setup for .pem, step2: std_out:Icacls out std_err:Icacls err", False),
    ]
    assert mode(copy) == 0o400
    for secret in (pems.app, pems.key_pair, pems.ca):
        for line in secret.splitlines()[1:-1]:
            assert line not in logs.text


@pytest.mark.parametrize("build", [20000, 22631, None], ids=["20000", "22631", "not-windows"])
def test_no_command_on_newer_windows_or_other_systems(manager, instances, key_pair_file, windows, standins,
                                                      capture_logs, build):
    if build is not None:
        windows(build)
    logs = capture_logs("tarvena.core")
    manager.save_certificates("n1", "ca", "app", str(key_pair_file))
    assert standins.commands == [] and standins.calls() == [] and logs.records == []
    assert mode(instances / "n1" / "srv_aws.pem") == 0o400


def test_icacls_output_not_utf8_is_logged_replaced(manager, key_pair_file, windows, standins, capture_logs):
    windows(19045)
    standins.install("icacls", stdout=b"caf\xe9", stderr=b"")
    logs = capture_logs("tarvena.core")
    manager.save_certificates("n1", "ca", "app", str(key_pair_file))
    assert logs.lines("debug")[0] == "Windows setup for .pem, step1: std_out:caf\ufffd std_err:"
    assert len(logs.lines("debug")) == 2
