"""The manager and the node folder: construction, path operations that create
the folder but never the file, and uuids that could name anything but one
folder directly inside "instances"."""
import threading

import pytest

import tarvenacore.basesettings as basesettings
from hostcargo_helpers import tree
from tarvenacore.hostcargo import InstanceFilesManager

PATH_OPS = [
    ("get_instance_dir", None),
    ("_get_srv_root_ca_pem_full_path", "srv_rootCA.pem"),
    ("_get_app_user_pem_full_path", "app_user.pem"),
    ("_get_key_pair_pem_instance_full_path", "srv_aws.pem"),
    ("_get_ssh_address_full_path_on_windows", "ssh_address.cmd"),
    ("_get_ssh_address_full_path_on_non_windows", "ssh_address.sh"),
]

# every operation that takes a uuid, with the other arguments it needs
UUID_OPS = [(name, ()) for name, _ in PATH_OPS] + [
    ("get_certificate_full_paths", ()),
    ("get_key_pair_pem_content", ()),
    ("delete_instance_dir", ()),
    ("save_ssh_connection_file", ("host.example",)),
    ("save_certificates", ("ca", "app", "/no/such/key.pem")),
]


def test_construction_takes_core_logger_and_its_own_settings_view(isolated_env):
    m = InstanceFilesManager()
    assert list(vars(m)) == ["logger", "basesettings"]
    assert m.logger.name == "tarvena.core"
    assert type(m.basesettings) is basesettings.CoreConf
    assert m.basesettings is not basesettings.basesettings_glbl
    assert InstanceFilesManager().basesettings is not m.basesettings
    assert (isolated_env / ".tarvena" / "instances").is_dir()


@pytest.mark.parametrize("op, file_name", PATH_OPS)
def test_path_ops_create_the_folder_not_the_file(manager, instances, op, file_name):
    path = getattr(manager, op)("node-1")
    folder = instances / "node-1"
    assert path == str(folder if file_name is None else folder / file_name)
    assert folder.is_dir() and tree(folder) == set()
    assert getattr(manager, op)("node-1") == path  # an existing folder is kept


def test_certificate_paths_in_order_whether_or_not_files_exist(manager, instances):
    folder = instances / "n"
    expected = tuple(str(folder / f) for f in ("srv_rootCA.pem", "app_user.pem", "srv_aws.pem"))
    assert manager.get_certificate_full_paths("n") == expected
    (folder / "app_user.pem").write_text("x")
    assert manager.get_certificate_full_paths("n") == expected


def test_settings_folder_made_again_when_gone(manager, isolated_env):
    import shutil
    shutil.rmtree(isolated_env / ".tarvena")
    assert manager.get_instance_dir("n") == str(isolated_env / ".tarvena" / "instances" / "n")
    assert (isolated_env / ".tarvena" / "instances" / "n").is_dir()


def test_uuid_used_verbatim(manager, instances):
    for uuid in ("...", " spaced id ", "ünïcode", "a:b", ".hidden"):
        assert manager.get_instance_dir(uuid) == str(instances / uuid)
    assert tree(instances) == {"...", " spaced id ", "ünïcode", "a:b", ".hidden"}


@pytest.mark.parametrize("uuid", ["", ".", "..", "a/b", "/etc", "../x", "a\\b", "..\\x", "a\0b"])
@pytest.mark.parametrize("op, args", UUID_OPS)
def test_invalid_uuid_refused_before_anything_is_touched(manager, isolated_env, op, args, uuid):
    before = tree(isolated_env)
    with pytest.raises(ValueError) as err:
        getattr(manager, op)(uuid, *args)
    assert repr(uuid) in str(err.value)
    assert tree(isolated_env) == before


def test_drive_name_refused_on_windows(manager, instances, windows):
    windows()
    with pytest.raises(ValueError, match="'C:'"):
        manager.get_instance_dir("C:")
    assert tree(instances) == set()


@pytest.mark.parametrize("uuid", [7, None, b"node", ["n"]])
@pytest.mark.parametrize("op, args", UUID_OPS)
def test_uuid_not_text_refused_before_anything_is_touched(manager, isolated_env, op, args, uuid):
    before = tree(isolated_env)
    with pytest.raises(TypeError, match=r"Argument 'uuid' has incorrect type \(expected str, got "):
        getattr(manager, op)(uuid, *args)
    assert tree(isolated_env) == before


def test_many_managers_asking_the_same_new_folder_at_once(isolated_env):
    managers = [InstanceFilesManager() for _ in range(8)]
    start, results, errors = threading.Barrier(8), [], []

    def ask(m):
        start.wait()
        try:
            results.append(m.get_certificate_full_paths("shared"))
        except Exception as e:  # noqa: BLE001 - any failure fails the test below
            errors.append(e)

    threads = [threading.Thread(target=ask, args=(m,)) for m in managers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(set(results)) == 1
