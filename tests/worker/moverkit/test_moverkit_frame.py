"""The handler frame: class tree, constructor contract, local path rule,
progress reports and the object-storage client."""
import pytest

import tarvenacore.moverkit as mk
from tarvenacore.api_def import FileStatus

local_path = mk.FileTransferHandler._generate_path_for_local


class Recording(mk.FileTransferHandler):
    """A concrete handler whose conversion shows what the constructor had set."""

    def convert_source_paths_to_target_paths(self):
        return [p.upper() for p in self.source_path_list]

    def load_source_file_status(self):
        pass

    def load_target_file_status(self):
        pass

    def transfer(self):
        pass


def test_abstract_classes_cannot_be_built(client):
    with pytest.raises(TypeError):
        mk.FileTransferHandler(["a"], "/t")
    with pytest.raises(TypeError):
        mk.UploadFileTransferHandler(client, ["a"], "/t")
    with pytest.raises(TypeError):
        mk.FileStatusLoader()


def test_constructor_stores_fields_and_converts_last():
    cb = print
    h = Recording(["a", "b", "c"], "/t", cb, "cut", 0)
    assert h.target_path_list == ["A", "B", "C"]
    assert (h.source_path_list, h.target_dir_path, h.on_file_package_transferred) == (["a", "b", "c"], "/t", cb)
    assert h.source_path_to_cut == "cut" and h.skip_unmodified_files == 0  # the flag is kept as given
    assert h.source_file_status_list is None and h.target_file_status_list is None
    assert h.logger.name == "tarvena.core"
    from tarvenacore.basesettings import basesettings_glbl
    assert h.basesettings is basesettings_glbl
    assert Recording(["a"], "/t").skip_unmodified_files is True


@pytest.mark.parametrize("args, name", [
    ((("a",), "/t"), "source_path_list"),
    ((None, "/t"), "source_path_list"),
    ((["a"], None), "target_dir_path"),
    ((["a"], b"/t"), "target_dir_path"),
    ((["a"], "/t", None, 3), "source_path_to_cut"),
])
def test_constructor_refuses_wrong_types(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        Recording(*args)


@pytest.mark.parametrize("node, folder, cut, expected", [
    ("/home/u/data/a/b.csv", "/tmp/dl", "/home/u/data", "/tmp/dl/a/b.csv"),
    ("/home/u/data/a/b.csv", "/tmp/dl", "/home/u/data/", "/tmp/dl/a/b.csv"),
    ("/home/u/data/b.csv", "/tmp/dl/", None, "/tmp/dl/home/u/data/b.csv"),
    ("reports/2024/x.txt", "/tmp/dl", None, "/tmp/dl/reports/2024/x.txt"),
    ("/data/x/data/y.txt", "/tmp/dl", "data/", "/tmp/dl/x/data/y.txt"),
    ("/srv/a.txt", "/tmp/dl", "/nowhere", "/tmp/dl/srv/a.txt"),  # a cut that does not occur
    ("/srv/a.txt", "/tmp/dl", "", "/tmp/dl/srv/a.txt"),  # an empty cut is no cut
    ("a/b/../c.txt", "/tmp/dl", None, "/tmp/dl/a/b/../c.txt"),  # stays inside: kept as joined
    ("x.txt", "", None, "x.txt"),
])
def test_local_path_rule(node, folder, cut, expected):
    assert local_path(node, folder, cut) == expected


@pytest.mark.parametrize("node, folder, cut", [
    ("//srv/a.txt", "/tmp/dl", None),  # an absolute remainder would replace the folder
    ("/../etc/passwd", "/tmp/dl", None),
    ("a/../../x", "/tmp/dl", None),
    ("/data/../../x", "/tmp/dl", "/data"),
    ("../x", "", None),
    ("/x/../../dl2/a", "/tmp/dl", None),  # a sibling folder sharing the name's start
])
def test_local_path_rule_refuses_paths_leaving_the_folder(node, folder, cut):
    with pytest.raises(ValueError, match="leaves the target folder"):
        local_path(node, folder, cut)


def test_local_path_rule_on_windows(monkeypatch):
    from tarvenacore.util import OSHelper
    monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: True))
    assert local_path("/home/u/data/a/b.csv", "C:\\dl", "/home/u/data") == "C:\\dl\\a\\b.csv"
    with pytest.raises(ValueError):
        local_path("/../x.csv", "C:\\dl")


def test_local_path_rule_argument_types():
    with pytest.raises(TypeError, match="node_path"):
        local_path(b"/a", "/t")
    with pytest.raises(TypeError, match="node_path_to_cut"):
        local_path("/a", "/t", 1)


def test_progress_report():
    calls = []
    h = Recording(["a"], "/t", lambda p, n: calls.append((p, n)))
    assert h._send_file_transfer_info("a", 5) is None
    assert calls == [("a", 5)]
    Recording(["a"], "/t")._send_file_transfer_info("a", 5)  # no callback: nothing happens
    with pytest.raises(TypeError, match="transferred_length"):
        h._send_file_transfer_info("a", True)

    def boom(p, n):
        raise RuntimeError("callback failed")
    with pytest.raises(RuntimeError, match="callback failed"):
        Recording(["a"], "/t", boom)._send_file_transfer_info("a", 1)


@pytest.fixture
def settings_class(monkeypatch):
    from tarvenacore.basesettings import basesettings_glbl

    def set_(name, value):
        monkeypatch.setattr(type(basesettings_glbl), name, property(lambda self: value))
    return set_


@pytest.mark.parametrize("bypass, verify", [(False, True), (True, False)])
def test_s3_client_verification(settings_class, bypass, verify):
    from tarvenacore.api_base import S3ConnConf
    settings_class("network__bypass_ssl_verification", bypass)
    settings_class("proxy_enabled", False)
    client = Recording(["a"], "/t")._create_s3_client(
        S3ConnConf(aws_access_key_id="AK", aws_secret_access_key="SK", aws_region="eu-west-2"))
    assert client._endpoint.http_session._verify is verify
    assert client.meta.region_name == "eu-west-2"
    assert not client.meta.config.proxies
    creds = client._request_signer._credentials
    assert (creds.access_key, creds.secret_key, creds.token) == ("AK", "SK", None)


def test_s3_client_proxies(settings_class, monkeypatch):
    from tarvenacore.api_base import S3ConnConf
    from tarvenacore.basesettings import basesettings_glbl
    settings_class("network__bypass_ssl_verification", False)
    settings_class("proxy_enabled", True)
    monkeypatch.setattr(type(basesettings_glbl), "get_proxy_conf_tuple",
                        lambda self: ("http://p:1", None))
    client = Recording(["a"], "/t")._create_s3_client(S3ConnConf(aws_region="us-east-1"))
    assert client.meta.config.proxies == {"http": "http://p:1", "https": None}


def test_s3_client_with_unusable_proxy_settings():
    """The default settings here enable a proxy without a port: both proxies are none."""
    from tarvenacore.api_base import S3ConnConf
    from tarvenacore.basesettings import basesettings_glbl
    client = Recording(["a"], "/t")._create_s3_client(S3ConnConf(aws_region="us-east-1"))
    if basesettings_glbl.proxy_enabled:
        assert client.meta.config.proxies == {"http": None, "https": None}


def test_handlers_build_n_targets_in_order(client):
    paths = [f"/data/in/f{i}.csv" for i in range(5)]
    h = mk.LocalToWorkerFileTransferHandler(client, paths, "/w", None, "/data/in/")
    assert h.target_path_list == [f"/w/f{i}.csv" for i in range(5)]
    d = mk.NodeToLocalFileTransferHandler(client, paths, "/dl", None, "/data/")
    assert d.target_path_list == [f"/dl/in/f{i}.csv" for i in range(5)]


def test_module_constants():
    assert mk.FILE_EPOCH_TOLERANCE_SEC == 0.0001 and mk.MB_FACTOR == 1024
    assert isinstance(FileStatus("a", 1, 1.0), FileStatus)
