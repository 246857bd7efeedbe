"""Every file read by path takes one reader, every file written one writer.

A table of files that are not regular files (a named pipe, a socket, links to
/dev/zero and /dev/urandom, a folder, a sparse file past the bound of what is
read whole, a regular file whose reads wait) against every road that reads a
file by path: settings-folder files, model files, loads and read statistics,
snippets, step and connection files, key files. Each ends within seconds with
an error naming the file or the road's documented skip, within a memory bound
(measured in a child process), and a link to a regular file elsewhere is read
as that file. A link planted at the target of every road that writes a file
by path is replaced, never written through; a replaced file keeps its owner;
a working file is never open to more users than the file it replaces, never
written through a link swapped in at its name, and never refused for its
name's length; a write cut by a quota keeps the old file and leaves no working
file; writers at once never leave a torn file. Loading the logging module
survives level and log files that are not regular files and a home where the
log file cannot be written. And no module opens a path any other way."""
from __future__ import annotations

import json
import os
import re
import stat
import threading
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import pytest
from cryptography.fernet import Fernet
from hypothesis import given, settings, strategies as st

from specialfiles import make_device_link, make_fifo, make_socket, make_sparse, release
from threadrun import on_thread

ROOT = Path(__file__).resolve().parents[2]
HANG = 20          # a road still running after this long waits on the file
BOUND_MB = 48      # the most a road may add to the peak memory of its process for one file
LIST_PATH = "/k8s-templates/list.txt"
UUID = "i-0abc"


@dataclass
class Ctx:
    """Where a road runs: the home folder, a working folder (also the current
    folder), the console peer that serves the image template list, and a
    setattr/setenv that are undone after the test (or not at all in a child)."""
    home: Path
    folder: Path
    peer: Any
    setattr: Callable
    setenv: Callable


@dataclass
class Road:
    """One road that reads a file by path: `place` gives the path it reads
    (and prepares what the road needs besides), `call` runs the road, `good`
    writes a regular file it reads and `check` tells its result for that file.
    Roads with `skip` leave a file that is not regular out as documented
    (`skip(result)` tells); the others refuse it with an error naming it.
    `whole`: the road reads the file whole into memory. `folder_is_input`:
    a folder is what the road takes, not a file that is no regular file."""
    name: str
    place: Callable[[Ctx], Path]
    call: Callable[[Ctx, Path], Any]
    good: Callable[[Path], None]
    check: Callable[[Any], bool]
    skip: Callable[[Any], bool] | None = None
    whole: bool = True
    folder_is_input: bool = False


def text(content):
    return lambda path: path.write_text(content)


def in_settings(name):
    def place(ctx):
        (ctx.home / ".tarvena").mkdir(exist_ok=True)
        return ctx.home / ".tarvena" / name
    return place


def in_folder(*parts):
    def place(ctx):
        path = ctx.folder.joinpath(*parts)
        path.parent.mkdir(parents=True, exist_ok=True)
        return path
    return place


def level_file(attr, name):
    def place(ctx):
        from tarvenacore.journaldesk import LogManager
        path = in_settings(name)(ctx)
        ctx.setattr(LogManager, attr, str(path))
        return path
    return place


def default_level(ctx, path):
    from tarvenacore.journaldesk import LogManager
    return LogManager.get_default_log_level()


def module_levels(ctx, path):
    from tarvenacore.journaldesk import LogManager
    return LogManager.get_modules_log_level()


def failed_result(result):
    """An error result becomes the error it reports (its text names the file)."""
    if not result.success:
        raise OSError(result.msg)
    return result


def template_cache(ctx):
    from tarvenacore import podsmith
    ctx.setattr(podsmith.ContainerHelper, "TEMPLATE_LIST_URL", ctx.peer.host_url + LIST_PATH)
    return in_settings("k8s-templates-list.txt")(ctx)


def image_tags(ctx, path):
    """The catalogue with the list's address answering 404: the cache, else the core version."""
    from tarvenacore import podsmith
    return podsmith.ContainerHelper().get_all_images_tags()


def core_version():
    from tarvenacore.basekinds import CoreDef
    return str(CoreDef.CORE_VERSION)


def image_entry(tag):
    from tarvenacore import podsmith
    return f"{podsmith.ContainerHelper.TRV_CONTAINER_IMAGE_NAME}:{tag} min_v:1.0.0 rec_v:1.0.0"


def protect(ctx, path):
    from tarvenacore.basesettings import _protect_secret
    return _protect_secret("s3cret")


def node_text(ctx, path):
    from tarvenacore.seatsettings import seatsettings_glbl
    return seatsettings_glbl.get_conf_text()


def core_conf(ctx, path):
    from tarvenacore.basesettings import CoreConf
    return CoreConf()


def model_conf(ctx, path):
    from tarvenacore.servingspec import ModelConfParser
    return ModelConfParser(model_conf_path=str(path))


def load(ctx, path, **conn):
    from tarvenacore.api_base import LocalFileConnConf
    from tarvenacore.sheetdesk import WorksheetManager
    return failed_result(WorksheetManager().load(LocalFileConnConf(file_path=str(path), **conn)))


def worksheet(path):
    """A worksheet file of two rows, written by the worksheet manager."""
    import pandas as pd
    from tarvenacore.api_base import InMemoryConnConf, LocalFileConnConf
    from tarvenacore.sheetdesk import WorksheetManager
    m = WorksheetManager()
    assert m.load(InMemoryConnConf(df=pd.DataFrame({"a": [1, 2]}))).success
    assert m.save_sheetkit(LocalFileConnConf(file_path=str(path))).success


def spreadsheet(path):
    import pandas as pd
    pd.DataFrame({"a": [1]}).to_excel(path, index=False)


def a_zip(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("x.txt", "y")


def read_stats(ctx, path):
    from tarvenacore.diskview import LocalFile
    return LocalFile().get_file_read_stats(str(path))


def extract(ctx, path):
    from tarvenacore.diskview import LocalFile
    return LocalFile.extract_zip(str(path))


def is_zip(ctx, path):
    from tarvenacore.diskview import LocalFile
    return LocalFile.is_zip_file(str(path))


def snippet(ctx, path):
    from tarvenacore.taskwarden import Process
    return Process(None, None)._load_snippet("tidy")  # found under the current folder


def catalogue(ctx, path):
    from tarvenacore.recipebox import SnippetHelper
    return SnippetHelper.generate_snippets_for_dir(str(path.parent), False, "cat")


LOCAL = {"conn_type": "DISKVIEW", "file_path": "/data/a.csv"}
S3 = {"conn_type": "S3", "aws_access_key_id": "AK", "endpoint_url": "http://127.0.0.1:9"}


def step_settings(ctx, path):
    from tarvenacore.steps import Step, StepParam, StepType
    return Step(StepType.LOAD, {StepParam.CONN_CONF_FILE: str(path)}).get_conn_conf()


def connection_file(ctx, path):
    from tarvenacore.computekit import EngineHelper, engines
    ctx.setenv("K8S_WORKER_NODE_INSTANCE_ID", "i-1")
    ctx.setattr(EngineHelper, "get_or_create_session", staticmethod(lambda **kw: kw["conn_conf"]))
    return engines.get_spark_session(str(path))


def json_config(ctx, path):
    from tarvenacore.util import JsonLoader
    return JsonLoader.load_json(str(path))


def key_pair(ctx, path):
    from tarvenacore.hostcargo import InstanceFilesManager
    manager = InstanceFilesManager()
    manager.save_certificates(UUID, "ca", "app", str(path))
    return manager.get_key_pair_pem_content(UUID)


def key_pair_copy(ctx):
    from tarvenacore.hostcargo import InstanceFilesManager
    path = Path(InstanceFilesManager()._get_key_pair_pem_instance_full_path(UUID))
    path.parent.mkdir(parents=True, exist_ok=True)
    return path


def key_pair_content(ctx, path):
    from tarvenacore.hostcargo import InstanceFilesManager
    return InstanceFilesManager().get_key_pair_pem_content(UUID)


def worker_config(ctx, path):
    from tarvenacore.flowkit import AirflowHelper
    return AirflowHelper._read_cloud_worker_config_from_file(str(path.parent), "task")


READ_ROADS = [
    Road("default level file", level_file("_default_log_level_file", "log_level.conf"), default_level,
         text("DEBUG\n"), lambda r: r == "DEBUG"),
    Road("module level file", level_file("_modules_log_level_file", "modules_log_level.conf"), module_levels,
         text("requests:DEBUG"), lambda r: r == "requests:DEBUG"),
    # an unreadable cache counts as none: the core version stands in
    Road("image template cache", template_cache, image_tags,
         lambda path: path.write_text(image_entry("24.1.5") + "\n"), lambda r: r == [["24.1.5"]],
         skip=lambda r: r == [[core_version()]]),
    Road("secret key file", in_settings("secrets.key"), protect,
         lambda path: path.write_bytes(Fernet.generate_key()), lambda r: r.startswith("enc:v1:")),
    Road("user_node.conf text", in_settings("user_node.conf"), node_text,
         text("[user_settings]\nauto_shut_down_minutes = 5\n"), lambda r: "auto_shut_down_minutes = 5" in r),
    # a settings file that cannot be read: a warning, the defaults in memory
    Road("core.conf", in_settings("core.conf"), core_conf,
         text("[container]\nengine = podman\n"), lambda r: r.cnt_eng == "podman",
         skip=lambda r: r.cnt_eng == "docker"),
    Road("model configuration", in_folder("model", "model.conf"), model_conf,
         text("[model]\nname = churn\n"), lambda r: r.name == "churn"),
    Road("CSV load", in_folder("data.csv"), load, text("a,b\n1,2\n"), lambda r: r.success,
         whole=False, folder_is_input=True),
    Road("random sample load", in_folder("sample.csv"),
         lambda ctx, path: load(ctx, path, sampling_method="RANDOM", sample_size=5),
         text("a,b\n" + "1,2\n" * 50), lambda r: r.success, whole=False, folder_is_input=True),
    Road("JSON load", in_folder("data.json"), load, text('[{"a": 1}]'), lambda r: r.success, whole=False),
    Road("spreadsheet load", in_folder("data.xlsx"), load, spreadsheet, lambda r: r.success, whole=False),
    Road("worksheet load", in_folder("sheet.trv"), load, worksheet, lambda r: r.success, whole=False),
    Road("CSV read statistics", in_folder("stats.csv"), read_stats, text("a,b\n1,2\n"),
         lambda r: r.estimated_rows == 1, whole=False, folder_is_input=True),
    Road("worksheet read statistics", in_folder("stats.trv"), read_stats, worksheet,
         lambda r: r.estimated_rows is not None, whole=False, folder_is_input=True),
    Road("text read statistics", in_folder("notes.txt"), read_stats, text("hello\n"),
         lambda r: r.preview_text == "hello\n", whole=False, folder_is_input=True),
    Road("ZIP extraction", in_folder("archive.zip"), extract, a_zip, lambda r: r == {"x.txt": b"y"}, whole=False),
    Road("ZIP check", in_folder("check.zip"), is_zip, a_zip, lambda r: r is True, whole=False,
         skip=lambda r: r is False),
    Road("snippet", in_folder("snippets", "tidy.py"), snippet, text("def tidy(df):\n    return df\n"),
         lambda r: r[1].startswith("def tidy")),
    # the catalogue leaves a snippet it cannot read out, logging an error
    Road("snippet catalogue", in_folder("cat", "tidy.py"), catalogue, text("def tidy(df):\n    return df\n"),
         lambda r: len(r) == 1, skip=lambda r: r == []),
    Road("step settings file", in_folder("conn.json"), step_settings, text(json.dumps(LOCAL)),
         lambda r: r.file_path == "/data/a.csv"),
    Road("connection file", in_folder("s3.json"), connection_file, text(json.dumps(S3)),
         lambda r: r.aws_access_key_id == "AK"),
    Road("JSON configuration file", in_folder("model.json"), json_config, text('{"a": 1}'),
         lambda r: r == {"a": 1}),
    Road("key pair file", in_folder("node.pem"), key_pair, text("-----KEY-----\n"),
         lambda r: r == "-----KEY-----\n"),
    Road("key pair copy", key_pair_copy, key_pair_content, text("-----KEY-----\n"),
         lambda r: r == "-----KEY-----\n"),
    # a worker configuration that cannot be read: an error logged, no settings
    Road("workflow worker configuration", in_folder("dags", "task_worker.json"), worker_config,
         text('{"worker_size": "s"}'), lambda r: r == {"worker_size": "s"}, skip=lambda r: r == {}),
]
ROAD_IDS = [r.name.replace(" ", "-") for r in READ_ROADS]


def verdict(road: Road, path: Path, run: Callable[[], Any]) -> str | None:
    """None when the road ended as it must for a file that is no regular
    file at `path`: an error naming it, or its documented skip; else what
    went wrong."""
    try:
        value = run()
    except TimeoutError:
        return "still running: it waits on the file or reads it for ever"
    except Exception as exc:  # noqa: BLE001 - judged below
        said = f"{type(exc).__name__}: {exc}"
        if road.skip is not None:
            return f"raised instead of leaving the file out: {said}"
        named = str(path) in said or repr(os.path.relpath(path)) in said  # as given, or from the current folder
        return None if named else f"the error does not name the file: {said}"
    if road.skip is None:
        return f"not refused: {value!r}"
    return None if road.skip(value) else f"not the documented skip: {value!r}"


@pytest.fixture(scope="module")
def peer():
    from peers.console import ConsolePeer
    p = ConsolePeer().start()
    yield p
    p.stop()


@pytest.fixture
def ctx(isolated_env, tmp_path, peer, monkeypatch):
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    monkeypatch.delenv("TRV_LOG_LEVEL", raising=False)
    monkeypatch.delenv("TRV_MODULES_LOG_LEVEL", raising=False)
    return Ctx(isolated_env, folder, peer, monkeypatch.setattr, monkeypatch.setenv)


def make_folder(path):
    os.mkdir(path)


SPECIAL = [make_fifo, make_socket, make_folder]


@pytest.mark.parametrize("make", SPECIAL, ids=["fifo", "socket", "folder"])
@pytest.mark.parametrize("road", READ_ROADS, ids=ROAD_IDS)
def test_a_file_that_is_not_regular_is_refused_or_left_out(ctx, road, make):
    if make is make_folder and road.folder_is_input:
        pytest.skip("a folder is this road's own input")
    path = road.place(ctx)
    make(str(path))
    try:
        problem = verdict(road, path, lambda: on_thread(lambda: road.call(ctx, path), timeout=HANG))
    finally:
        release(str(path))
    assert problem is None, f"{road.name}, {make.__name__[len('make_'):]} at {path}: {problem}"


@pytest.mark.parametrize("road", READ_ROADS, ids=ROAD_IDS)
def test_a_link_to_a_regular_file_elsewhere_is_read_as_that_file(ctx, tmp_path, road):
    path = road.place(ctx)
    elsewhere = tmp_path / "elsewhere" / path.name
    elsewhere.parent.mkdir()
    road.good(elsewhere)
    path.symlink_to(elsewhere)
    assert road.check(road.call(ctx, path))


# The devices and the file past the bound, in a child process: each road once
# with a regular file (its imports and first-use tables are loaded then), then
# with the file given, its growth of the peak memory measured. The child's
# address space is capped, so a road that reads a device for ever ends with
# MemoryError instead of taking the machine's memory.
CHILD = """
import json, os, resource, sys
sys.path.insert(0, {here!r})
from pathlib import Path
home = Path(os.environ["HOME"])
waiting = None
if {kind!r} == "waiting regular file":  # mounted before any thread starts
    from specialfiles import mount_waiting_file
    (home / "trace").mkdir()
    waiting, why = mount_waiting_file(str(home / "trace"))
    if waiting is None:
        print("SKIP", why, flush=True)
        os._exit(0)
import test_common_files_by_path as t
t.WAITING = waiting
from childmemory import clear_peak, peak_mb
from peers.console import ConsolePeer
from threadrun import on_thread
peer = ConsolePeer().start()
roads = [r for r in t.READ_ROADS if {kind!r} != "past the bound" or r.whole]
def road_ctx(name):
    folder = home / name
    folder.mkdir()
    os.chdir(folder)
    return t.Ctx(home, folder, peer, setattr, lambda k, v: os.environ.__setitem__(k, v))
for n, road in enumerate(roads):
    ctx = road_ctx("good%d" % n)
    path = road.place(ctx)
    road.good(path)
    assert road.check(road.call(ctx, path)), road.name
    path.unlink()
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + (1536 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
for n, road in enumerate(roads):
    ctx = road_ctx("odd%d" % n)
    path = road.place(ctx)
    if os.path.lexists(path):  # a settings file an earlier road made
        path.unlink()
    t.MAKE[{kind!r}](str(path))
    base = clear_peak()
    problem = t.verdict(road, path, lambda: on_thread(lambda: road.call(ctx, path), timeout=t.HANG))
    print("ROW", json.dumps([road.name, problem, peak_mb() - base]), flush=True)
    if problem and problem.startswith("still running"):
        break
os._exit(0)
"""

WAITING = None  # in the child that mounted it: a regular file whose reads wait (the trace pipe)
MAKE = {
    "/dev/zero": lambda path: make_device_link(path, "/dev/zero"),
    "/dev/urandom": lambda path: make_device_link(path, "/dev/urandom"),
    "past the bound": lambda path: make_sparse(path, (64 << 20) + 1),
    # a regular file, yet one whose reads wait for ever: the reads must not wait either
    "waiting regular file": lambda path: make_device_link(path, WAITING),
}


@pytest.mark.parametrize("kind", list(MAKE))
def test_devices_and_oversized_files_cost_no_memory(run_py, kind):
    out = run_py(CHILD.format(here=str(Path(__file__).parent), kind=kind), timeout=600)
    if out.stdout.startswith("SKIP "):
        pytest.skip(out.stdout[len("SKIP "):].strip())
    rows = [json.loads(line[len("ROW "):]) for line in out.stdout.splitlines() if line.startswith("ROW ")]
    results = {name: (problem, grown) for name, problem, grown in rows}
    expected = [r.name for r in READ_ROADS if kind != "past the bound" or r.whole]
    assert list(results) == expected, out.stderr[-3000:]
    wrong = {name: problem for name, (problem, _) in results.items() if problem}
    heavy = {name: grown for name, (_, grown) in results.items() if grown > BOUND_MB}
    assert wrong == {} and heavy == {}


# --- the writer ---------------------------------------------------------------

@dataclass
class Write:
    """A road that writes a file by path: `place` gives the target, `call` writes it."""
    name: str
    place: Callable[[Ctx], Path]
    call: Callable[[Ctx, Path], Any]


def set_level(ctx, path):
    from tarvenacore.journaldesk import LogManager
    LogManager.set_default_log_level("DEBUG", True)


def set_modules(ctx, path):
    from tarvenacore.journaldesk import LogManager
    LogManager.set_modules_log_level("requests:DEBUG", True)


def pull_script(ctx, path):
    from tarvenacore import podsmith
    return podsmith.ContainerHelper()._save_pull_cmd("docker pull example/image:1")


def cache_list(ctx, path):
    ctx.peer.script("GET", LIST_PATH, body=image_entry("24.3.0"))
    assert image_tags(ctx, path) == [["24.3.0"]]


def node_save(ctx, path):
    from tarvenacore.seatsettings import UserNodeConf
    UserNodeConf().user_settings__auto_shut_down_minutes = 7


def core_save(ctx, path):
    from tarvenacore.basesettings import CoreConf
    CoreConf().cnt_eng = "podman"


def instance_file(name):
    def place(ctx):
        from tarvenacore.hostcargo import InstanceFilesManager
        folder = Path(InstanceFilesManager().get_instance_dir(UUID))
        folder.mkdir(parents=True, exist_ok=True)
        return folder / name
    return place


def ssh_script(ctx, path):
    from tarvenacore.hostcargo import InstanceFilesManager
    InstanceFilesManager().save_ssh_connection_file(UUID, "node.example", True, False)


def certificates(ctx, path):
    from tarvenacore.hostcargo import InstanceFilesManager
    key = ctx.folder / "node.pem"
    key.write_text("-----KEY-----\n")
    InstanceFilesManager().save_certificates(UUID, "ca", "app", str(key))


def loaded_manager():
    import pandas as pd
    from tarvenacore.api_base import InMemoryConnConf
    from tarvenacore.sheetdesk import WorksheetManager
    m = WorksheetManager()
    assert m.load(InMemoryConnConf(df=pd.DataFrame({"a": [1, 2]}))).success
    return m


def export_csv(ctx, path):
    failed_result(loaded_manager().export_to_csv(str(path)))


def save_worksheet(ctx, path):
    from tarvenacore.api_base import LocalFileConnConf
    failed_result(loaded_manager().save_sheetkit(LocalFileConnConf(file_path=str(path))))


WRITE_ROADS = [
    Write("default level file", level_file("_default_log_level_file", "log_level.conf"), set_level),
    Write("module level file", level_file("_modules_log_level_file", "modules_log_level.conf"), set_modules),
    Write("pull script", in_settings("pull_image.command"), pull_script),
    Write("image template cache", template_cache, cache_list),
    Write("user_node.conf", in_settings("user_node.conf"), node_save),
    Write("core.conf", in_settings("core.conf"), core_save),
    Write("ssh script", instance_file("ssh_connect.command"), ssh_script),
    Write("certificate", instance_file("app_user.pem"), certificates),
    Write("CSV export", in_folder("out.csv"), export_csv),
    Write("worksheet save", in_folder("out.trv"), save_worksheet),
]


@pytest.mark.parametrize("road", WRITE_ROADS, ids=[w.name.replace(" ", "-") for w in WRITE_ROADS])
def test_a_link_planted_at_the_target_is_replaced_never_written_through(ctx, tmp_path, road):
    path = road.place(ctx)
    outside = tmp_path / "outside"
    outside.mkdir()
    victim = outside / "victim"
    # settings a settings file would read, so the roads that read their file first go on
    victim.write_text("[user_settings]\nauto_shut_down_minutes = 5\n")
    before = victim.read_bytes()
    path.symlink_to(victim)
    on_thread(lambda: road.call(ctx, path), timeout=HANG)
    assert victim.read_bytes() == before and os.listdir(outside) == ["victim"]
    assert path.is_file() and not path.is_symlink()


@settings(max_examples=40, deadline=None)
@given(content=st.text(st.characters(blacklist_categories=("Cs",))),
       encoding=st.sampled_from(["utf-8", "utf-8-sig", "utf-16", "latin-1", None]),
       ends=st.sampled_from(["\n", "\r\n", "\r"]))
def test_the_reader_decodes_as_a_file_opened_in_text_mode(tmp_path_factory, content, encoding, ends):
    from tarvenacore.basekinds import _read_text_file
    path = tmp_path_factory.mktemp("read") / "f.txt"
    try:
        data = content.replace("\n", ends).encode(encoding or "utf-8")
    except UnicodeEncodeError:
        return
    path.write_bytes(data)
    with open(path, encoding=encoding) as f:
        expected = f.read()
    assert _read_text_file(str(path), encoding) == expected


@settings(max_examples=30, deadline=None)
@given(value=st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"), max_size=200))
def test_the_writer_writes_a_text_exactly_and_keeps_the_files_mode(tmp_path_factory, value):
    """Through the level file: written as open(path, "w").write(value) writes
    it, and a replaced file keeps its permission bits."""
    from tarvenacore.journaldesk import LogManager
    path = tmp_path_factory.mktemp("write") / "log_level.conf"
    path.write_text("INFO")
    os.chmod(path, 0o640)
    saved = LogManager._default_log_level_file, os.environ.get("TRV_LOG_LEVEL")
    LogManager._default_log_level_file = str(path)
    try:
        LogManager.set_default_log_level(value, True)
    finally:
        LogManager._default_log_level_file = saved[0]
        if saved[1] is None:
            os.environ.pop("TRV_LOG_LEVEL", None)
        else:
            os.environ["TRV_LOG_LEVEL"] = saved[1]
    with open(path, newline="") as f:
        assert f.read() == value.replace("\n", os.linesep)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert sorted(os.listdir(path.parent)) == ["log_level.conf"]


NOBODY = 65534
NAME_MAX = 255  # the bytes of a file name


def save_step(frame, path):
    """The step runner's save step writing `frame` to the local file `path`."""
    from tarvenacore.api_base import LocalFileConnConf
    from tarvenacore.steps import Step, StepParam, StepType
    from tarvenacore.tablecraft import TableCraftC
    step = Step()
    step.step_type = StepType.SAVE
    step.step_params = {StepParam.CONN_CONF: LocalFileConnConf(file_path=str(path))}
    return TableCraftC().run_step(frame, step)


def in_engine(engine, frame):
    if engine == "dask":
        import dask.dataframe as dd
        return dd.from_pandas(frame, npartitions=2)
    if engine == "spark":
        import pyspark.pandas as ps
        from sparklocal import local_session
        local_session()
        return ps.from_pandas(frame)
    return frame


REPLACING = [w for w in WRITE_ROADS if w.name != "ssh script"]  # the ssh script is removed and made anew


@pytest.mark.parametrize("road", REPLACING, ids=[w.name.replace(" ", "-") for w in REPLACING])
def test_a_replaced_file_keeps_its_owner(ctx, road):
    """Root replacing another user's file gives the new file to that user, as
    it keeps the file's permission bits: else an owner-only file of the user's
    would become root's, and the user could no longer read it."""
    if os.geteuid() != 0:
        pytest.skip("only root may give a file to another user")
    path = road.place(ctx)
    path.write_text("[user_settings]\nauto_shut_down_minutes = 5\n")
    before = path.read_bytes()
    os.chown(path, NOBODY, NOBODY)
    on_thread(lambda: road.call(ctx, path), timeout=HANG)
    st_after = os.lstat(path)
    assert stat.S_ISREG(st_after.st_mode) and path.read_bytes() != before
    assert (st_after.st_uid, st_after.st_gid) == (NOBODY, NOBODY)


class Peek:
    """A cell whose text is taken while the file is written: it records the
    permission bits of the working files beside the target at that moment."""

    def __init__(self, folder: Path):
        self.folder, self.seen = folder, []

    def look(self):
        self.seen += [stat.S_IMODE(os.lstat(p).st_mode) for p in self.folder.glob(".*.part")]

    def __str__(self):
        self.look()
        return "x"


def peeked_frame(engine, peek):
    import pandas as pd
    frame = pd.DataFrame({"a": [peek, peek]})
    if engine != "dask":
        return frame

    def look(part):
        peek.look()
        return part.astype(str)
    return in_engine("dask", pd.DataFrame({"a": [1, 2]})).map_partitions(look, meta={"a": object})


@pytest.mark.parametrize("road", ["CSV export", "save step, pandas", "save step, Dask"])
def test_the_working_file_is_open_to_no_one_the_replaced_file_keeps_out(tmp_path, road):
    """A reader that opens the working file while it is written keeps what it
    opened after the move, so the working file of an owner-only file is
    owner-only from the start (and takes the usual default only for a new file)."""
    target = tmp_path / "private.csv"
    target.write_text("old\n")
    os.chmod(target, 0o600)
    peek = Peek(tmp_path)
    if road == "CSV export":
        from tarvenacore.api_base import InMemoryConnConf
        from tarvenacore.sheetdesk import WorksheetManager
        m = WorksheetManager()
        assert m.load(InMemoryConnConf(df=peeked_frame("pandas", peek))).success
        peek.seen.clear()
        failed_result(m.export_to_csv(str(target)))
    else:
        save_step(peeked_frame("dask" if road.endswith("Dask") else "pandas", peek), target)
    assert peek.seen and all(mode & 0o077 == 0 for mode in peek.seen), [oct(m) for m in peek.seen]
    assert stat.S_IMODE(target.stat().st_mode) == 0o600 and sorted(os.listdir(tmp_path)) == ["private.csv"]


def test_a_link_put_at_the_working_file_while_dask_writes_is_never_written_through(tmp_path):
    """Another user of a shared folder swaps the working file for a link to a
    file of ours while the partitions are written: no partition reaches that
    file, its permission bits stay, and no link takes the target's place."""
    import dask
    import pandas as pd
    shared = tmp_path / "shared"
    shared.mkdir()
    target = shared / "out.csv"
    target.write_text("old\n")
    victim = tmp_path / "victim"
    victim.write_text("ours\n")
    os.chmod(victim, 0o600)

    calls = []

    def swap(part):
        calls.append(len(part))
        if len(calls) == 2:  # the first partition is on its way to the working file
            (working,) = shared.glob(".*.part")
            working.rename(shared / "moved")
            working.symlink_to(victim)
        return part

    frame = in_engine("dask", pd.DataFrame({"a": range(4)})).map_partitions(swap, meta={"a": "int64"})
    with dask.config.set(scheduler="threads"):
        try:
            save_step(frame, target)
        except OSError:
            pass  # the working file is gone: the save fails and the old file stays
    assert len(calls) == 2 and (shared / "moved").exists()
    assert victim.read_text() == "ours\n" and stat.S_IMODE(victim.stat().st_mode) == 0o600
    assert not target.is_symlink()


def key_pair_file(ctx, folder):
    """A key pair made (by a scripted cloud) for a user whose key file name
    takes all the bytes a name may hold."""
    from tarvenacore.basekinds import OPResult
    from tarvenacore.lockbox import KeyPairManager
    from tarvenacore.skyatlas import AWSCloudAuth, AWSRegion

    class Cloud:
        def create_key_pair(self, *args):
            return "-----KEY-----\n", OPResult(success=True)

    region = AWSRegion("us-east-1", "US East (N. Virginia)", "use1")
    keys = KeyPairManager(str(folder))
    keys.cloud_manager = Cloud()
    one = len(keys._get_latest_key_pair_name_prefix(region, "u", False) + ".pem")
    user = "u" * (NAME_MAX - one + 1)
    auth = AWSCloudAuth(aws_access_key_id="testing", aws_secret_access_key="testing")
    name, path, result = keys.get_latest_key_pair_name_and_path(region, auth, user)
    assert result.success and Path(path).read_text() == "-----KEY-----\n"
    return Path(path)


def longest(folder, suffix):
    """A name of NAME_MAX bytes in `folder`: a letter, then letters of two
    bytes (cut anywhere, the working name would end inside one), then `suffix`."""
    rest = NAME_MAX - len(suffix) - 1
    return folder / ("n" + "é" * (rest // 2) + "n" * (rest % 2) + suffix)


def longest_csv_export(ctx, folder):
    path = longest(folder, ".csv")
    export_csv(ctx, path)
    return path


def longest_worksheet(ctx, folder):
    path = longest(folder, ".trv")
    save_worksheet(ctx, path)
    return path


def longest_save_step(engine):
    def write(ctx, folder):
        import pandas as pd
        path = longest(folder, ".csv")
        save_step(in_engine(engine, pd.DataFrame({"a": [1, 2]})), path)
        return path
    return write


@pytest.mark.parametrize("write", [key_pair_file, longest_csv_export, longest_worksheet, longest_save_step("pandas"),
                                   longest_save_step("dask"),
                                   pytest.param(longest_save_step("spark"), marks=pytest.mark.spark)],
                         ids=["key-pair", "CSV-export", "worksheet-save", "save-step-pandas", "save-step-Dask",
                              "save-step-Spark"])
def test_a_target_whose_name_takes_every_byte_a_name_may_hold_is_written(ctx, tmp_path, write):
    """Working files and folders cut the target's name to leave room for their
    suffix: a file the folder can hold is never refused for its working name
    (a key pair made in the cloud would be lost with its only private key)."""
    folder = tmp_path / "out"
    folder.mkdir()
    path = write(ctx, folder)
    assert len(os.fsencode(path.name)) == NAME_MAX
    assert os.listdir(folder) == [path.name] and path.is_file() and path.stat().st_size > 0


# A quota (the file size limit, its signal ignored: a write past it fails with
# EFBIG as on a full disk) reached by every kind of writer, in a child process:
# the write fails, the old file stays whole and no working file is left.
QUOTA = """
import json, os, resource, secrets, signal, sys
sys.path.insert(0, {here!r})
from pathlib import Path
import pandas as pd
import test_common_files_by_path as t
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
home = Path(os.environ["HOME"])
text = secrets.token_hex(200_000)
frame = pd.DataFrame({{"a": [secrets.token_hex(50) for _ in range(20_000)]}})

def level_file(path):
    from tarvenacore.journaldesk import LogManager
    LogManager._default_log_level_file = str(path)
    LogManager.set_default_log_level(text, True)

def certificate(path):
    from tarvenacore.hostcargo import InstanceFilesManager
    manager = InstanceFilesManager()
    ca = Path(manager.get_certificate_full_paths(t.UUID)[0])
    ca.parent.mkdir(parents=True, exist_ok=True)
    ca.write_bytes(path.read_bytes())
    try:
        manager.save_certificates(t.UUID, text, "app", str(path))
    finally:
        path.write_bytes(ca.read_bytes())  # what the road left of its first file

def manager():
    from tarvenacore.api_base import InMemoryConnConf
    from tarvenacore.sheetdesk import WorksheetManager
    m = WorksheetManager()
    assert m.load(InMemoryConnConf(df=frame)).success
    return m

def worksheet(path):
    from tarvenacore.api_base import LocalFileConnConf
    t.failed_result(manager().save_sheetkit(LocalFileConnConf(file_path=str(path))))

roads = {{
    "level file": level_file,
    "certificate": certificate,
    "CSV export": lambda path: t.failed_result(manager().export_to_csv(str(path))),
    "spreadsheet export": lambda path: t.failed_result(manager().export_to_xl(str(path))),
    "worksheet save": worksheet,
    "save step, pandas": lambda path: t.save_step(frame, path),
    "save step, Dask": lambda path: t.save_step(t.in_engine("dask", frame), path),
}}
for n, (name, write) in enumerate(roads.items()):
    folder = home / ("road%d" % n)
    folder.mkdir()
    path = folder / "target"
    path.write_bytes(b"old")
    resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, resource.RLIM_INFINITY))
    try:
        write(path)
        outcome = "no error"
    except Exception as exc:
        outcome = type(exc).__name__
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    working = [str(p) for p in home.rglob(".*") if p.name.endswith(".part") or ".pem." in p.name]
    print("ROW", json.dumps([name, outcome, path.read_bytes() == b"old", working]), flush=True)
"""


def test_a_write_that_reaches_the_quota_keeps_the_old_file_and_leaves_no_working_file(run_py):
    out = run_py(QUOTA.format(here=str(Path(__file__).parent)), timeout=300)
    rows = [json.loads(line[len("ROW "):]) for line in out.stdout.splitlines() if line.startswith("ROW ")]
    assert len(rows) == 7, out.stderr[-3000:]
    assert [row for row in rows if row[1] == "no error" or not row[2] or row[3]] == []


WRITER = """
import sys
from tarvenacore.journaldesk import LogManager
LogManager._default_log_level_file = sys.argv[1]
for _ in range(150):
    LogManager.set_default_log_level("P" * 50_000, True)
"""


def test_writers_in_threads_and_processes_never_leave_a_torn_or_mixed_file(tmp_path):
    """Each whole read of a file that threads of this process and another
    process replace at once is one writer's text, whole."""
    import subprocess
    import sys
    from tarvenacore.basekinds import _read_text_file
    from tarvenacore.journaldesk import LogManager
    path = tmp_path / "log_level.conf"
    path.write_text("A" * 50_000)
    saved = LogManager._default_log_level_file, os.environ.get("TRV_LOG_LEVEL")
    LogManager._default_log_level_file = str(path)
    stop = threading.Event()
    torn = []

    def read():
        while not stop.is_set():
            text = _read_text_file(str(path), None)
            if len(text) != 50_000 or len(set(text)) != 1:
                torn.append((len(text), sorted(set(text))))

    def write(letter):
        for _ in range(150):
            LogManager.set_default_log_level(letter * 50_000, True)

    reader = threading.Thread(target=read)
    writers = [threading.Thread(target=write, args=(letter,)) for letter in "BC"]
    try:
        reader.start()
        other = subprocess.Popen([sys.executable, "-c", WRITER, str(path)], cwd=ROOT)
        for w in writers:
            w.start()
        for w in writers:
            w.join()
        assert other.wait(timeout=120) == 0
    finally:
        stop.set()
        reader.join()
        LogManager._default_log_level_file = saved[0]
        if saved[1] is None:
            os.environ.pop("TRV_LOG_LEVEL", None)
        else:
            os.environ["TRV_LOG_LEVEL"] = saved[1]
    assert torn == [] and os.listdir(tmp_path) == ["log_level.conf"]


# --- loading the logging module ------------------------------------------------

@pytest.mark.parametrize("name", ["log_level.conf", "modules_log_level.conf"])
@pytest.mark.parametrize("make", [make_fifo, make_device_link, make_folder], ids=["fifo", "device", "folder"])
def test_loading_survives_a_level_file_that_is_not_regular(run_py, isolated_env, name, make):
    folder = isolated_env / ".tarvena"
    folder.mkdir(exist_ok=True)
    path = folder / name
    make(str(path))
    out = run_py("""
        import logging
        import tarvenacore.journaldesk
        print(logging.getLevelName(logging.getLogger("tarvena.core").level))
    """, timeout=HANG * 3)
    release(str(path))
    out.check()
    assert out.stdout.split() == ["INFO"]
    assert f"Could not read a log level file ([Errno {21 if make is make_folder else 22}]" in out.stderr
    assert str(path) in out.stderr


def link_outside(path):
    outside = Path(path).parent.parent / "outside.log"
    outside.write_text("")
    os.symlink(outside, path)


@pytest.mark.parametrize("make", [make_fifo, make_socket, make_device_link, link_outside, make_folder],
                         ids=["fifo", "socket", "device", "link", "folder"])
def test_loading_survives_a_log_file_that_is_not_regular(run_py, isolated_env, make):
    """The log file is opened without waiting (a pipe at its name held the
    loading for good), only when it is a regular file and never through a
    link: else logging goes to the console alone, saying so once."""
    logs = isolated_env / ".tarvena" / "logs"
    logs.mkdir(parents=True)
    path = logs / "tarvena.log"
    make(str(path))
    try:
        out = run_py("""
            import logging
            import tarvenacore.journaldesk
            logging.getLogger("tarvena.core").warning("still logging")
        """, timeout=HANG * 3)
    finally:
        release(str(path))
    out.check()
    assert out.stdout == "WARNING: still logging\n"
    assert f"WARNING: the log file {path} cannot be written" in out.stderr
    assert "logging to the console only" in out.stderr
    if make is link_outside:
        assert (isolated_env / ".tarvena" / "outside.log").read_text() == ""


@pytest.mark.parametrize("make", [make_fifo, link_outside], ids=["fifo", "link"])
def test_a_log_file_swapped_at_rollover_is_never_written_through_or_waited_on(run_py, isolated_env, make):
    """The log file is opened anew when it rolls over: a pipe or a link put at
    its name just after the old file was moved aside (as another process of
    the user could) is opened as at loading, never waited on, never written
    through; the console keeps logging."""
    logs = isolated_env / ".tarvena" / "logs"
    path = logs / "tarvena.log"
    try:
        out = run_py(f"""
            import logging, os, sys
            sys.path.insert(0, {str(Path(__file__).parent)!r})
            import tarvenacore.journaldesk
            from test_common_files_by_path import {make.__name__} as make
            logger = logging.getLogger("tarvena.core")
            handler = next(h for h in logger.handlers if hasattr(h, "rotator"))

            def rotate(source, dest):
                os.rename(source, dest)
                make(source)

            handler.rotator = rotate
            handler.maxBytes = 10
            logger.warning("first")
            logger.warning("second")
        """, timeout=HANG * 3)
    finally:
        release(str(path))
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout == "WARNING: first\nWARNING: second\n"
    assert str(path) in out.stderr
    if make is link_outside:
        assert (isolated_env / ".tarvena" / "outside.log").read_text() == ""


def test_the_package_docstring_says_which_modules_configure_logging(run_py):
    import tarvenacore
    quiet = ["basekinds", "basestate", "envkinds", "certsmith", "socketwire", "steps"]
    assert "does not configure logging" not in tarvenacore.__doc__
    assert all(name in tarvenacore.__doc__ for name in quiet)
    out = run_py(f"""
        import logging, os
        import tarvenacore
        from tarvenacore import {", ".join(quiet)}
        print(os.path.isdir(os.path.expanduser("~/.tarvena")), len(logging.getLogger().handlers))
        import tarvenacore.diskview
        print(os.path.isdir(os.path.expanduser("~/.tarvena/logs")), len(logging.getLogger().handlers))
    """).check()
    assert out.stdout.split() == ["False", "0", "True", "2"]


READ_ONLY_HOME = """
import os, sys, io, json, copy, datetime, enum, logging, logging.config, logging.handlers
os.setgroups([])
os.setresgid({gid}, {gid}, {gid})
os.setresuid({ruid}, {euid}, {ruid})
os.chdir({cwd!r})
os.environ["HOME"] = {home!r}
"""


@pytest.mark.parametrize("with_logs", [True, False], ids=["logs-folder", "no-logs-folder"])
def test_loading_in_a_read_only_home_logs_to_the_console(shared_dir, with_logs):
    from unprivileged import nobody_runner, require_other_users_load_the_package
    require_other_users_load_the_package()
    home = Path(shared_dir) / "home"
    (home / ".tarvena" / ("logs" if with_logs else "")).mkdir(parents=True)
    for folder in (home, home / ".tarvena", home / ".tarvena" / "logs"):
        if folder.exists():
            os.chmod(folder, 0o755)   # root's: nobody may read, not write
    run = nobody_runner(READ_ONLY_HOME, shared_dir, home=str(home))
    out = run("""
        import logging
        import tarvenacore.journaldesk
        logging.getLogger("tarvena.core").warning("still logging")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "WARNING: still logging\n"
    log_file = home / ".tarvena" / "logs" / "tarvena.log"
    assert f"WARNING: the log file {log_file} cannot be written" in out.stderr
    assert "logging to the console only" in out.stderr


# --- no module opens a path any other way --------------------------------------

# The reader and writer themselves: every other source opens files through them.
ROAD = {"fs.cpp", "replace.cpp"}
# Python's openers, however they are looked up from C++: the module's name as a call's argument or a brace pair's
# first item (lookup, module, import, import_names, any helper of a module), then the opener's name beside it or
# taken from it.
CPP_LOOKUP = re.compile(r'[(,{]\s*"(builtins|_?io|os|posix|codecs|gzip|bz2|lzma|tarfile|shutil)"'
                        r'\s*(,\s*|\)\s*\.attr\(\s*)"(open|fdopen|open_code|FileIO|copy\w*)"'
                        # a parser reading files by path (configparser's read takes an encoding, a file's does not)
                        r'|\.attr\("read"\)\([^;]*py::arg\("encoding"\)'
                        # a mode set by path, however the function or the command is named: the writer sets
                        # it on the new file's descriptor before the file is moved into place
                        r'|"l?chmod"')
# C and C++ openers (string literals blanked first). /proc and /dev/null are opened directly: they hold no
# outside input.
CPP_CALL = re.compile(r'::open\s*\(|\bopenat\s*\(|\bcreat\s*\(|\bfopen\b|\bfreopen\b'
                      r'|\b(std::)?(i|o)?fstream\b|\bO_(CREAT|WRONLY|RDWR|RDONLY)\b'
                      r'|(?<!\w)l?chmod\s*\(|\bfchmodat\s*\(')
STRING = re.compile(r'"(\\.|[^"\\])*"')
PY_MODULES = {"io", "os", "codecs", "gzip", "bz2", "lzma", "tarfile", "shutil", "pathlib"}
PY_PATH_METHODS = {"read_text", "read_bytes", "write_text", "write_bytes"}


def cpp_findings(line: str) -> bool:
    if line.lstrip().startswith("#include"):
        return False
    strings = [m.span() for m in STRING.finditer(line)]
    cut = next((i for i in (m.start() for m in re.finditer("//", line))
                if not any(a <= i < b for a, b in strings)), len(line))
    code = line[:cut]
    blanked = STRING.sub('""', code)
    if CPP_CALL.search(blanked) and not ('"/proc/' in code or '"/dev/null"' in code):
        return True
    return bool(CPP_LOOKUP.search(code))


def py_findings(source: str) -> list[int]:
    """Lines of `source` that open a path: open(...), io.open, os.open,
    os.fdopen, codecs.open, gzip.open..., shutil.copy..., Path.read_text...;
    or set a mode by path: os.chmod, Path.chmod (texts and comments do not
    count)."""
    import io
    import tokenize
    tokens = [t for t in tokenize.generate_tokens(io.StringIO(source).readline)
              if t.type not in (tokenize.COMMENT, tokenize.NL, tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT)]
    lines = []
    for i, tok in enumerate(tokens[:-1]):
        if tok.type != tokenize.NAME or tokens[i + 1].string != "(":
            continue
        after_dot = i > 0 and tokens[i - 1].string == "."
        owner = tokens[i - 2].string if i > 1 and after_dot else None
        if (tok.string == "open" and not after_dot
                or tok.string in ("chmod", "lchmod")
                or tok.string in ("open", "fdopen") and owner in PY_MODULES
                or tok.string.startswith("copy") and owner == "shutil"
                or tok.string in PY_PATH_METHODS and after_dot):
            lines.append(tok.start[0])
    return lines


def test_no_module_opens_a_path_by_itself():
    found = []
    for source in sorted((ROOT / "src").rglob("*.[ch]pp")):
        if source.parent.name == "common" and source.name in ROAD:
            continue
        for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
            if cpp_findings(line):
                found.append(f"{source.relative_to(ROOT)}:{number}: {line.strip()}")
    for source in sorted((ROOT / "tarvenacore").glob("*.py")):
        text = source.read_text(encoding="utf-8")
        for number in py_findings(text):
            found.append(f"{source.relative_to(ROOT)}:{number}: {text.splitlines()[number - 1].strip()}")
    assert found == []


@pytest.mark.parametrize("line", [
    'py::object f = tc::lookup("builtins", "open")(path, "r");',
    'py::object f = py::module_::import("builtins").attr("open")(found, "r");',
    'in = tc::lookup("io", "open")(path, "rb");',
    'tc::module("shutil").attr("copyfile")(target, temp);',
    'std::ifstream in(path);',
    'FILE* f = fopen(p.c_str(), "r");',
    'int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);',
    'int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0666);',
    'config.attr("read")(default_path, py::arg("encoding") = "utf-8");',
    'tc::import_names(m, {{"io", "open"}});',
    'py::object raw = tc::lookup("_io", "FileIO")(path, "rb");',
    'py::object f = call_name("builtins", "open", path);',
    'py::object f = py::module_::import("codecs").attr("open")(path);',
    'tc::lookup("os", "open")(path, 0);',
    'if (::chmod(target.c_str(), S_IRUSR) != 0) tc::raise_errno(errno, path);',
    'fchmodat(AT_FDCWD, target.c_str(), 0400, 0);',
    'tc::lookup("os", "chmod")(full_path, S_IRUSR | S_IWUSR);',
    'tc::module("os").attr("chmod")(path, 0400);',
    'run_ignoring_outcome({s("chmod"), s("+x"), path});',
])
def test_the_scan_finds_a_direct_open_in_cpp(line):
    assert cpp_findings(line)


@pytest.mark.parametrize("line", [
    '#include <fstream>',
    'std::ifstream table("/proc/net/tcp");',
    'posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&',
    'tc::raise(PyExc_LookupError, "use codecs.open() to handle it");  // open(path) in a comment',
    'open(value);  // a lambda of the scrubber',
    'py::object f = tc::open_regular_file(path, "rb", tc::IfSpecial::refuse);',
    'if (::fchmod(fd, mode & 0600) != 0) return fail(errno);',
    'tc::log(logger, "debug", py::str("Could not chmod ") + full_path, /*exc_info=*/true);',
    'py::object buffer = tc::lookup("io", "BytesIO")(data);',
])
def test_the_scan_leaves_the_road_texts_and_proc_alone(line):
    assert not cpp_findings(line)


@pytest.mark.parametrize("source, lines", [
    ('with open(path, encoding="utf-8") as fh:\n    pass\n', [1]),
    ("import io\nf = io.open(p)\n", [2]),
    ("fd = os.open(p, 0)\nos.fdopen(fd)\n", [1, 2]),
    ("import shutil\nshutil.copyfile(a, b)\n", [2]),
    ("text = Path(p).read_text()\n", [1]),
    ("os.chmod(p, 0o400)\nPath(p).chmod(0o600)\nos.fchmod(fd, 0o400)\n", [1, 2]),
    ('webbrowser.open(url)\n"""Read as open(path) reads it."""\n# open(path)\n', []),
])
def test_the_scan_finds_a_direct_open_in_python(source, lines):
    assert py_findings(source) == lines
