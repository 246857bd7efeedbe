"""A leading "~" of a local path a user gives ("~" alone or "~/...") is
expanded by one helper (tc::expand_home, which the package's Python modules
reach as basekinds._expand_home): no module of the package expands a path
itself. The host's expanduser is asked only for the home folder ("~" alone),
and no module rewrites a leading "~" of a path on its own. A walk of every
module's path-taking methods gives each path parameter the rule it takes
(both sides of a transfer included), and every road said to take the home
rule is shown taking it by a test."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HELPER = ROOT / "src" / "common" / "fs.cpp"


def sources():
    return sorted(p for p in (ROOT / "src").rglob("*.cpp"))


def python_sources():
    return sorted((ROOT / "tarvenacore").rglob("*.py"))


# expanduser named by the native modules (a lookup of "expanduser", then its
# call) and by the Python modules (os.path.expanduser(x), Path.expanduser())
EXPANDUSER_CALLS = [(sources, r'expanduser"\)\(([^)]*)\)'), (python_sources, r'\bexpanduser\(([^)]*)\)')]


def expanduser_calls(text, call):
    return [m.group(1) for m in re.finditer(call, text) if m.group(1) != '"~"']


def test_expanduser_is_asked_only_for_the_home_folder():
    calls = []
    for files, call in EXPANDUSER_CALLS:
        for path in files():
            calls += [f"{path.relative_to(ROOT)}: expanduser({a})" for a in expanduser_calls(path.read_text(), call)]
    assert calls == []


@pytest.mark.parametrize("files, text, found", [
    (sources, 'tc::lookup("os.path", "expanduser")(given)', ["given"]),
    (sources, 'tc::lookup("os.path", "expanduser")("~")', []),
    (python_sources, "path = os.path.expanduser(text)", ["text"]),
    (python_sources, "path = pathlib.Path(text).expanduser()", [""]),
    (python_sources, 'home = os.path.expanduser("~")', []),
])
def test_the_scan_finds_an_expansion_in_either_language(files, text, found):
    call = dict(EXPANDUSER_CALLS)[files]
    assert expanduser_calls(text, call) == found


# a "~" replaced by the home folder, a path that starts with "~" cut after its first character, or the home
# folder joined to the rest of a path by hand
REWRITES = re.compile(r'replace"\)\("~"|startswith"\)\("~/?"\)\)[\s\S]{0,300}?py::slice\(1|expanduser"\)\("~"\)\s*\+')


def test_no_module_rewrites_a_leading_tilde_itself():
    found = []
    for path in sources():
        if path == HELPER:
            continue
        for m in REWRITES.finditer(path.read_text()):
            found.append(f"{path.relative_to(ROOT)}: {m.group(0)[:60]}")
    assert found == []


@pytest.mark.parametrize("text", [
    'if (truthy(p.attr("startswith")("~"))) {\n    p = home + p[py::slice(1, n, 1)];\n}',
    'if (truthy(p.attr("startswith")("~"))) {\n    p = lookup("os.path", "expanduser")("~") + p[py::slice(1, n, 1)];',
    'path = text.attr("replace")("~", home, 1);',
])
def test_the_scan_finds_a_rewrite_by_hand(text):
    assert REWRITES.search(text)


# --- the walk of every module's path-taking methods ---------------------------------------------------------
#
# Every public method or function of every module that takes a parameter named as a path, a folder or a
# directory has a row per such parameter, saying which rule it takes:
#   HOME      a local path the user gives: the home rule applies; the test that shows it (file::test), or
#             ("via", road) for a road that hands the path unchanged to another HOME road
#   ELSEWHERE a path on a worker, an object key, a folder of the console or of a repository: kept as written
#   PACKAGE   a path the package makes or lists itself (its settings folder, a key it keeps, a listed file)
#   HELPER    a helper of the HOME roads, handed the paths they expanded
#   NOT_PATH  a flag, a scheme or an extension check: no path is opened
HOME, ELSEWHERE, PACKAGE, HELPER, NOT_PATH = "home", "elsewhere", "package", "helper", "not a path"
PATH_NAME = re.compile(r"path|dir|folder")
MK = "tests/worker/moverkit/test_moverkit_home_paths.py::"
SOURCES = MK + "test_an_upload_from_home_sources_lands_inside_its_worker_folder"
LOCAL_COPY = MK + "test_a_local_copy_from_home_sources_lists_them_and_lands_inside_its_target"
DOWNLOAD = MK + "test_a_download_into_a_home_folder_lands_there"
SHEETS = "tests/user/sheetdesk/test_sheetdesk_home_paths.py::test_every_operation_taking_a_local_path_has_a_row"
WORKFLOW = "flowlauncher.WorkflowDeployMgr.deploy_workflow"
WORKER_SIDE = {"source_path_list": ELSEWHERE, "source_path_to_cut": ELSEWHERE}
ROWS = {
    "api_base.S3ConnConf.__init__": {"file_path": ELSEWHERE},
    "api_def.FileStatus.__init__": {"file_path": PACKAGE},
    "api_def.ObjectStorageMeta.__init__": {"is_folder": NOT_PATH},
    "api_def.ModelConfig.__init__": {"model_dir": ELSEWHERE},
    "basekinds.TRVFileType.from_path": {"path": NOT_PATH},
    "burrowkit.TCPTunnel.__init__": {"key_path": PACKAGE},
    "burrowkit.TCPTunnelManager.add_burrowkit": {"key_path": PACKAGE},
    "diskindex.LocalFileMetaTree.has_hidden_attribute": {"filepath": PACKAGE},
    "diskview.SheetKitFile.save_sheetkit_file": {"path": HELPER},
    "diskview.SheetKitFile.read_sheetkit_file": {"path": HELPER},
    "diskview.LocalFile.get_file_status": {"file_path": HELPER},
    "diskview.LocalFile.is_cloud_file": {"path": NOT_PATH},
    "diskview.LocalFile.is_zip_file": {"file_path": HELPER},
    "diskview.LocalFile.can_app_open": {"path": NOT_PATH},
    "diskview.LocalFile.get_full_path": {"file_name_or_path": HELPER, "parent_dir": HELPER},
    "diskview.LocalFile.create_folder": {"full_path": HELPER},
    "diskview.LocalFile.get_file_read_stats": {"file_path": HELPER},
    "diskview.LocalFile.load_csv": {"file_path": HELPER},
    "flowkit.workflows.deploy": {"files_path": ("via", "zonekeeper.Region.deploy_workflow")},
    WORKFLOW: {"destination_dir_path": ELSEWHERE,
               "files_dir_path": "tests/services/flowlauncher/test_flowlauncher_deploy.py::"
                                 "test_a_folder_in_the_home_folder_is_deployed"},
    "gatewarden.APIManager.upload_files": {"client_path_list": ("via", "socketline.WebSocketClient.api_upload_files"),
                                           "client_path_to_cut": ("via", "socketline.WebSocketClient.api_upload_files"),
                                           "node_path": ELSEWHERE},
    "gatewarden.APIManager.download_files": {"client_dir_path": ("via", "socketline.WebSocketClient.api_download_files"),
                                             "node_path_list": ELSEWHERE, "node_path_to_cut": ELSEWHERE},
    "helmline.K8sConsoleClient.create_connection": {"tree_path": ELSEWHERE},
    "helmline.K8sConsoleClient.update_connection": {"tree_path": ELSEWHERE},
    "helmline.K8sConsoleClient.push_files_to_git": {"push_folder_name": ELSEWHERE, "file_paths": HELPER},
    "hostcargo.InstanceFilesManager.save_certificates": {"key_pair_full_path": PACKAGE},
    "labkeeper.Worker.upload_files": {
        "files_dir": "tests/user/labkeeper/test_labkeeper_worker.py::test_upload_from_a_folder_in_the_home_folder"},
    "labkeeper.Worker.run_task": {"task_file_path": ELSEWHERE},
    **{f"linkstore.{kind}DefinedConnectionProvider.{op}": {"tree_path": ELSEWHERE}
       for kind in ("", "K8s", "LocalSaved") for op in ("create", "update")},
    "lockbox.KeyPairManager.__init__": {"key_pairs_dir": PACKAGE},
    "moverdesk.FileTransferDef.__init__": {"source_path_list": ("via", "moverkit.FileTransferHandler.__init__"),
                                           "source_path_to_cut": ("via", "moverkit.FileTransferHandler.__init__"),
                                           "target_dir_path": ("via", "moverkit.FileTransferHandler.__init__")},
    "moverdesk.FileTransferManagerFactory.create_download_from_worker_file_transfer_manager": {
        "file_path": ELSEWHERE, "target_dir_path": ("via", "moverdesk.FileTransferDef.__init__")},
    "moverdesk.FileTransferManagerFactory.create_upload_to_worker_file_transfer_manager": {
        "file_path": ("via", "moverdesk.FileTransferDef.__init__"), "target_dir_path": ELSEWHERE},
    "moverkit.FileStatusLoader.load": {"path_list": HELPER},
    "moverkit.LocalFileStatusLoader.load": {"path_list": HELPER},
    "moverkit.WorkerFileStatusLoader.load": {"path_list": ELSEWHERE},
    "moverkit.CloudFileStatusLoader.load": {"path_list": ELSEWHERE},
    # the frame takes the rule on the side each kind says is local (its _local_source and _local_target)
    "moverkit.FileTransferHandler.__init__": {"source_path_list": LOCAL_COPY, "source_path_to_cut": LOCAL_COPY,
                                              "target_dir_path": DOWNLOAD},
    "moverkit.UploadFileTransferHandler.__init__": {"source_path_list": SOURCES, "source_path_to_cut": SOURCES,
                                                    "target_dir_path": ELSEWHERE},
    "moverkit.LocalToCloudFileTransferHandler.__init__": {
        "source_path_list": ("via", "moverkit.UploadFileTransferHandler.__init__"),
        "source_path_to_cut": ("via", "moverkit.UploadFileTransferHandler.__init__"), "target_dir_path": ELSEWHERE},
    "moverkit.NodeToLocalFileTransferHandler.__init__": {**WORKER_SIDE, "target_dir_path": DOWNLOAD},
    "moverkit.CloudToLocalFileTransferHandler.__init__": {
        **WORKER_SIDE, "target_dir_path": ("via", "moverkit.FileTransferHandler.__init__")},
    "moverkit.CloudToCloudFileTransferHandler.__init__": {**WORKER_SIDE, "target_dir_path": ELSEWHERE},
    "moverkit.WorkerToSameWorkerFileTransferHandler.__init__": {**WORKER_SIDE, "target_dir_path": ELSEWHERE},
    "moverkit.NodeToCloudFileTransferHandler.__init__": {**WORKER_SIDE, "target_dir_path": ELSEWHERE},
    "recipebox.SnippetMeta.__init__": {"snippet_path": PACKAGE},
    "recipebox.SnippetMeta.get_file_name": {"snippet_path": NOT_PATH},
    "recipebox.SnippetHelper.get_snippet_meta": {"snippet_path": PACKAGE},
    "recipebox.SnippetHelper.get_snippet_sharing_friendly_path": {"snippet_path": NOT_PATH},
    "recipebox.SnippetHelper.generate_snippets_for_dir": {"snippet_dir_path": PACKAGE},
    "recipebox.SnippetHelper.get_category_name": {"snippet_dir": NOT_PATH},
    "recipebox.SnippetHelper.generate_snippets_for_root_dir": {"snippet_root_dir": PACKAGE},
    "servingkit.models.ModelConfig": {"model_dir": ELSEWHERE},
    "servingkit.models.deploy": {"model_dir": ("via", "zonekeeper.Region.deploy_model")},
    "servingline.ModelHostClient.upload_model_files": {
        "model_dir": "tests/services/servingline/test_upload.py::test_a_model_folder_in_the_home_folder_is_uploaded"},
    "servingspec.ModelConfParser.__init__": {
        "model_conf_path": "tests/services/servingspec/test_parser.py::test_a_model_conf_file_in_the_home_folder_is_read"},
    **{f"sheetdesk.WorksheetManager.{op}": {param: SHEETS} for op, param in (
        ("save_sheetkit_to_local_path", "file_path"), ("export_to_xl", "export_file_path"),
        ("export_to_csv", "file_path"), ("export_to_json", "file_path"), ("import_from_xl", "import_file_path"))},
    "socketline.WebSocketClient.api_upload_files": {"client_path_list": SOURCES, "client_path_to_cut": SOURCES,
                                                    "node_dir_path": ELSEWHERE},
    "socketline.WebSocketClient.api_download_files": {"client_dir_path": DOWNLOAD, "node_path_list": ELSEWHERE,
                                                      "node_path_to_cut": ELSEWHERE},
    "taskwarden.Process.save_sheetkit": {"file_path": ("via", "sheetdesk.WorksheetManager.save_sheetkit_to_local_path")},
    "taskwarden.Process.get_file_path_in_caller_stack": {"file_name_or_sub_path": PACKAGE},
    "taskwarden.Process.predict_with_offline_model": {"model_conf_path": ("via", "servingspec.ModelConfParser.__init__")},
    # the one deploy sequence of a region and of a process
    "taskwarden.Process.deploy_model": {"model_dir": ("via", "zonekeeper.Region.deploy_model")},
    "taskwarden.Process.deploy_workflow": {"workflow_files_dir_path": ("via", WORKFLOW)},
    "taskwarden.Process.upload_files": {
        "files_dir": "tests/user/taskwarden/test_taskwarden_cluster.py::test_upload_from_a_folder_in_the_home_folder"},
    "taskwarden.Process.run_task": {"task_file_path": ELSEWHERE},
    "util.OSHelper.make_windows_file_hidden": {"path": HELPER},
    "util.FilePathUtil.has_extension": {"path": NOT_PATH},
    "util.ObjectMetaTextUtil.get_extension": {"path": NOT_PATH},
    "zonekeeper.Region.run_task": {"code_dir_path": ("via", "labkeeper.Worker.upload_files")},
    "zonekeeper.Region.deploy_model": {
        "model_dir": "tests/user/zonekeeper/test_zonekeeper_models.py::test_deploy_from_a_folder_in_the_home_folder"},
    "zonekeeper.Region.deploy_workflow": {"files_path": ("via", WORKFLOW)},
    "zonekeeper.regions.run_task": {"code_dir_path": ("via", "zonekeeper.Region.run_task")},
}


def path_parameters():
    """(module.Class.method or module.function) -> its parameters named as paths, for every module."""
    import importlib
    import inspect
    import pkgutil

    import tarvenacore
    found = {}
    for info in pkgutil.iter_modules(tarvenacore.__path__):
        module = importlib.import_module("tarvenacore." + info.name)
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
                continue
            members = [(f"{info.name}.{name}", obj)] if not inspect.isclass(obj) else [
                (f"{info.name}.{name}.{m}", f) for m, f in vars(obj).items() if not m.startswith("_") or m == "__init__"]
            for qualname, member in members:
                member = getattr(member, "__func__", member)
                if not callable(member):
                    continue
                try:
                    parameters = inspect.signature(member).parameters
                except (TypeError, ValueError):
                    continue
                named = [p for p in parameters if PATH_NAME.search(p)]
                if named:
                    found[qualname] = named
    return found


def test_every_path_taking_method_of_every_module_has_a_row():
    found = path_parameters()
    assert {q: sorted(ps) for q, ps in found.items()} == {q: sorted(ps) for q, ps in ROWS.items()}


@pytest.mark.parametrize("road, parameter", [(q, p) for q, ps in ROWS.items() for p in ps if ps[p] not in
                                             (ELSEWHERE, PACKAGE, HELPER, NOT_PATH)])
def test_every_home_road_is_shown_taking_the_rule(road, parameter):
    import ast
    rule = ROWS[road][parameter]
    seen = {road}
    while isinstance(rule, tuple):  # a road handing the path on: to a road that takes the rule
        _, road = rule
        assert road not in seen and road in ROWS, road
        seen.add(road)
        rule = next(r for r in ROWS[road].values() if r not in (ELSEWHERE, PACKAGE, HELPER, NOT_PATH))
    path, test = rule.split("::")
    tree = ast.parse((ROOT / path).read_text())
    assert test in {n.name for n in ast.walk(tree) if isinstance(n, ast.FunctionDef)}, rule
