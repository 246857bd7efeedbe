"""Saves: write lock, written form, numbered section lists, concurrency, and
saves that are killed half-way."""
import configparser
import os
from collections import Counter
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from processrace import run_together
from settings_helpers import count_saves
from threadrun import CountingLock
from tarvenacore.basesettings import CoreConf
from tarvenacore.conf_model import DefinedConnectionConfiguration, DefinedConnectionConfigurations

DEFAULTS = "[cloud]\nupload_chunk_mb = 10\n"


def test_save_times_out_without_message(make_store, user_file):
    store = make_store(DEFAULTS)
    before = user_file.read_text()
    store.write_lock = CountingLock()
    store.write_lock.acquire()
    try:
        store.config["cloud"]["upload_chunk_mb"] = "20"
        with pytest.raises(TimeoutError) as info:
            store._save()
        assert store.write_lock.takes == [(-1, True), (3, False)]  # the 3 s lock time-out, once
        assert info.value.args == ()
    finally:
        store.write_lock.release()
    assert user_file.read_text() == before
    store._save()  # the change made before reaches the file with the next save
    assert "upload_chunk_mb = 20" in user_file.read_text()


def test_save_value_written_form(make_store, user_file):
    store = make_store(DEFAULTS, "# a comment\n[b]\nz = 1\n; another\n[a]\ny = 2\nx = line one\n\tline two\n")
    store._save_value("new", "MyKey", "v")
    assert user_file.read_text() == (
        "[b]\nz = 1\n\n[a]\ny = 2\nx = line one\n\tline two\n\n[new]\nmykey = v\n\n")
    assert stat.S_IMODE(user_file.stat().st_mode) == 0o600
    store._save_value("b", "z", "3")
    assert user_file.read_text().startswith("[b]\nz = 3\n\n[a]")
    leftovers = [p.name for p in user_file.parent.iterdir() if p.name.startswith(".")]
    assert leftovers == []


@pytest.mark.parametrize("args, error", [
    ((None, "k", "v"), "Argument 'section' has incorrect type (expected str, got NoneType)"),
    (("s", 1, "v"), "Argument 'key' has incorrect type (expected str, got int)"),
    (("s", "k", 5), "Argument 'value' has incorrect type (expected str, got int)"),
])
def test_save_value_takes_text_only(make_store, args, error):
    store = make_store(DEFAULTS)
    saves = count_saves(store)
    with pytest.raises(TypeError) as info:
        store._save_value(*args)
    assert str(info.value) == error and saves == [] and store.config.sections() == ["cloud"]


def test_save_value_refusals_do_not_quote_the_value(make_store, user_file):
    store = make_store(DEFAULTS)
    with pytest.raises(ValueError):
        store._save_value("DEFAULT", "k", "v")
    with pytest.raises(ValueError) as info:
        store._save_value("network", "proxy_pwd", "pa\rss")
    assert "pa" not in str(info.value) and info.value.__context__ is None
    assert "pa" not in user_file.read_text()


@pytest.mark.parametrize("text", ["pa%ss", "%(home)s", "50%%", "%", "%(upload_chunk_mb)s"])
def test_percent_signs_read_back_exactly(make_store, user_file, text):
    store = make_store(DEFAULTS)
    store._save_value("cloud", "name", text)
    store._save_section_list("run_", [{"name": text}])
    for s in (store, type(store)()):
        assert s._get("cloud", "name") == text and s._get_section_list("run_") == [{"name": text}]


BAD_NAMES = ["a\nb", "a\rb", "a=b", "a:b", "[a", "a]", ""]


@pytest.mark.parametrize("where, name", [(w, n) for w in ("section", "key", "record key", "prefix") for n in BAD_NAMES
                                         if (w, n) != ("prefix", "")])  # an empty prefix numbers sections "0", "1"
def test_names_the_file_cannot_hold_are_refused(make_store, user_file, name, where):
    store = make_store(DEFAULTS, "[cloud]\nupload_chunk_mb = 10\n[run_0]\nok = 1\n")
    before = user_file.read_text()
    with pytest.raises(ValueError, match="cannot be stored"):
        if where == "section":
            store._save_value(name, "k", "v")
        elif where == "key":
            store._save_value("new", name, "v")
        elif where == "record key":
            store._save_section_list("run_", [{"ok": "2"}, {name: "v"}])
        else:
            store._save_section_list(name, [{"ok": "2"}])
    assert store.config.sections() == ["cloud", "run_0"] and user_file.read_text() == before
    store._save()
    assert configparser.ConfigParser().read_string(user_file.read_text()) is None  # still reads


BAD_RECORD_KEYS = [" x", "x ", "\tx", "x\t", "\u00a0x", "x\u00a0", "\u3000x", "#x", ";x", "\udcffx"]


@pytest.mark.parametrize("road", ["cloud_config_list", "add_cloud_config", "_save_section_list", "_save_value"])
@pytest.mark.parametrize("key", BAD_RECORD_KEYS)
def test_record_keys_the_file_cannot_hold_are_refused(core, core_file, road, key):
    """A key with a blank at either end, or a first '#' or ';', would be read
    back as part of the value above, without its blanks, or as a comment."""
    core.cloud_config_list = [{"cloud": "AWS", "profile": "p"}]
    before = core_file.read_text()
    record = {"cloud": "AWS", key: "val"}
    with pytest.raises(ValueError, match="cannot be stored"):
        if road == "cloud_config_list":
            core.cloud_config_list = [record]
        elif road == "add_cloud_config":
            core.add_cloud_config(record)
        elif road == "_save_section_list":
            core._save_section_list("cloud_config_", [record])
        else:
            core._save_value("cloud_config_0", key, "val")
    assert core_file.read_text() == before
    assert core.cloud_config_list == CoreConf().cloud_config_list == [{"cloud": "AWS", "profile": "p"}]


# characters the file's reader treats specially, and some it does not
TRICKY = "aZ0 \t\n\r#;=:[]%\u00a0\u3000\x85\x0b\x1c\u2028\u00e9\udcff"


def test_a_saved_list_is_refused_or_read_back_exactly(make_store, user_file):
    store = make_store(DEFAULTS)

    @settings(max_examples=150, deadline=None)
    @given(records=st.lists(st.dictionaries(st.text(TRICKY, max_size=4), st.text(TRICKY, max_size=6), max_size=3),
                            max_size=3))
    def check(records):
        before = user_file.read_text()
        try:
            store._save_section_list("run_", records)
        except ValueError:
            assert user_file.read_text() == before
            return
        expected = [{k.lower(): v for k, v in r.items()} for r in records]
        assert type(store)()._get_section_list("run_") == expected
        assert store._get_section_list("run_") == expected

    check()


def test_value_with_a_carriage_return_is_refused_unquoted(make_store, user_file):
    store = make_store(DEFAULTS)
    with pytest.raises(ValueError) as info:
        store._save_value("network", "proxy_pwd", "se\rcret")
    assert "cret" not in str(info.value) and "cret" not in user_file.read_text()
    store._save()
    assert configparser.ConfigParser().read_string(user_file.read_text()) is None


UNREADABLE = ["S3CR ", " S3CR", "S3CR\u3000", "S3CR\n#b", "S3CR\n;b", "S3CR\n b", "S3CR\nb ", "S3CR\n",
              "S3CR\udcff"]


@pytest.mark.parametrize("road", ["network__proxy_user", "cloud__google_maps_api_key", "_save_value", "list"])
@pytest.mark.parametrize("text", UNREADABLE)
def test_a_text_the_file_would_not_read_back_is_refused(core, core_file, road, text):
    """Blanks at the ends of a line, a line read as a comment, a line break at
    the end, a lone surrogate: refused, unquoted, before anything changes."""
    before = core_file.read_text()
    with pytest.raises(ValueError) as info:
        if road == "_save_value":
            core._save_value("network", "proxy_user", text)
        elif road == "list":
            core._save_section_list("k8s_config_", [{"username": text}])
        else:
            setattr(core, road, text)
    assert "S3CR" not in str(info.value) and core_file.read_text() == before
    assert (core.network__proxy_user, core.cloud__google_maps_api_key) == ("", "")
    assert core._get_section_list("k8s_config_") == []
    # nothing of it stays behind: the next saves go through
    core.linkstore_confs = DefinedConnectionConfigurations(
        linkstore_conf_list=[DefinedConnectionConfiguration(uuid="u1", key="k1")])
    core.cnt_eng = "podman"
    again = CoreConf()
    assert again.cnt_eng == "podman" and again.linkstore_confs.linkstore_conf_list[0].uuid == "u1"


def test_save_re_creates_a_deleted_folder(make_store, isolated_env, user_file):
    store = make_store(DEFAULTS)
    store.config["cloud"]["upload_chunk_mb"] = "30"
    shutil.rmtree(isolated_env / ".tarvena")
    store._save_value("cloud", "extra", "1")
    home = isolated_env / ".tarvena"
    assert sorted(p.name for p in home.iterdir()) == ["instances", "key_pairs", "logs", "test.conf", "test.conf.lock"]
    assert user_file.read_text() == "[cloud]\nupload_chunk_mb = 30\nextra = 1\n\n"


def test_save_replaces_a_link_and_never_writes_through_it(make_store, user_file, tmp_path):
    store = make_store(DEFAULTS)
    real = tmp_path / "real.conf"
    real.write_text(user_file.read_text())
    before = real.read_text()
    user_file.unlink()
    user_file.symlink_to(real)
    store._save_value("cloud", "x", "1")
    assert not user_file.is_symlink() and "x = 1" in user_file.read_text()
    assert real.read_text() == before


RUN = """[k8s_config_0]
a = 0
[k8s_config_1]
a = 1
[k8s_config_x]
a = x
[cloud]
upload_chunk_mb = 10
[k8s_config_2]
a = 2
"""


def test_section_list_replaces_the_whole_run(make_store, user_file):
    store = make_store(DEFAULTS, RUN)
    saves = count_saves(store)
    store._save_section_list("k8s_config_", [{"Host": "h", "n": 3, "ok": True}])
    assert len(saves) == 1
    assert store.config.sections() == ["cloud", "k8s_config_0"]
    assert store._get_section_list("k8s_config_") == [{"host": "h", "n": "3", "ok": "True"}]
    assert user_file.read_text() == "[cloud]\nupload_chunk_mb = 10\n\n[k8s_config_0]\nhost = h\nn = 3\nok = True\n\n"
    store._save_section_list("k8s_config_", [])
    assert store._get_section_list("k8s_config_") == [] and store.config.sections() == ["cloud"]


def test_section_list_in_file_order(make_store):
    store = make_store(DEFAULTS, "[c_10]\nk = ten\n[c_2]\nk = two\n[other]\nk = no\n")
    assert store._get_section_list("c_") == [{"k": "ten"}, {"k": "two"}]


def test_section_list_type_conversion(make_store, core_log):
    store = make_store(DEFAULTS, "[DEFAULT]\nshared = s\n[c_0]\nn = abc\nm = 5\nf = true\n")
    got = store._get_section_list("c_", {"n": int, "m": int, "f": bool, "absent": int})
    assert got == [{"n": "abc", "m": 5, "f": True, "shared": "s"}]
    assert list(got[0]) == ["n", "m", "f", "shared"]
    assert core_log.entries == [("WARNING", "Unable to convert abc to type :<class 'int'>", True)]


@pytest.mark.parametrize("records, error", [
    ([{"a": "1", "b": None}], ValueError),
    ([{"a": "1"}, {"Key": "1", "key": "2"}], ValueError),
    ([{"a": "1"}, {"pwd": "50\roff"}], ValueError),
    ([{"a": "1"}, "not a dict"], TypeError),
    ([{1: "x"}], TypeError),
])
def test_refused_list_keeps_the_old_run(make_store, user_file, records, error):
    store = make_store(DEFAULTS, RUN)
    before = user_file.read_text()
    sections = store.config.sections()
    with pytest.raises(error) as info:
        store._save_section_list("k8s_config_", records)
    assert "50" not in str(info.value)
    assert store.config.sections() == sections and user_file.read_text() == before


def test_refused_value_names_its_own_section_unquoted(make_store):
    store = make_store(DEFAULTS)
    with pytest.raises(ValueError) as info:
        store._save_section_list("k8s_config_", [{"a": "1"}, {"password": "pa\rss"}])
    assert "[k8s_config_1] password" in str(info.value) and "pa" not in str(info.value).replace("password", "")


@pytest.mark.parametrize("args, name", [
    ((1, []), "section_prefix"), (("p", ()), "value"), (("p", None), "value"),
])
def test_section_list_argument_types(make_store, args, name):
    store = make_store(DEFAULTS)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        store._save_section_list(*args)
    with pytest.raises(TypeError, match="Argument 'type_dict' has incorrect type"):
        store._get_section_list("p", [])


def test_concurrent_saves_lose_nothing(make_store, user_file):
    store = make_store(DEFAULTS)
    errors = []

    def worker(t):
        try:
            for i in range(200):
                store._save_value(f"thread{t}", f"key{i}", str(i))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    parser = configparser.ConfigParser()
    parser.read(user_file)
    for t in range(8):
        assert dict(parser[f"thread{t}"]) == {f"key{i}": str(i) for i in range(200)}


def test_concurrent_section_lists_and_values(make_store, user_file):
    """Sections come and go while other threads save; every save still renders."""
    store = make_store(DEFAULTS)
    errors = []

    def lists():
        try:
            for i in range(100):
                store._save_section_list("run_", [{"i": str(i)}] * (i % 5))
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    def values(t):
        try:
            for i in range(100):
                store._save_value(f"v{t}", f"k{i}", "x")
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=lists)] + [threading.Thread(target=values, args=(t,)) for t in range(3)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    parser = configparser.ConfigParser()
    parser.read(user_file)
    assert all(len(parser[f"v{t}"]) == 100 for t in range(3))


SAVING_PROCESS = """
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basesettings import CoreConf
core = CoreConf()
wait_for_go()
for i in range(count):
    logins = core.get_k8s_config_list()
    login = K8sConfig(host_url=f"https://{tag}{i}.example", email="x@e", refresh_token="rt", username=tag)
    login.set_password(f"pw-{tag}{i}")
    core.save_k8s_config_list(logins + [login])
    core._save_value("proc_" + tag, f"k{i}", str(i))
print("done", flush=True)
"""


def test_two_processes_saving_at_once_lose_nothing(core, core_file, tmp_path):
    core._save_value("mine", "kept", "yes")
    outcomes = run_together(SAVING_PROCESS, ["a", "b"], 30, tmp_path / "go")
    assert [out.strip() for out, _ in outcomes] == ["done", "done"], [err for _, err in outcomes]
    core._save_value("mine", "later", "yes")  # a save from a stale copy keeps theirs
    back = type(core)()
    logins = {(r.host_dns, r.password_in_plain_text) for r in back.get_k8s_config_list()}
    assert logins == {(f"{tag}{i}.example", f"pw-{tag}{i}") for tag in "ab" for i in range(30)}
    for tag in "ab":
        assert dict(back.config["proc_" + tag]) == {f"k{i}": str(i) for i in range(30)}
    assert dict(back.config["mine"]) == {"kept": "yes", "later": "yes"}
    assert stat.S_IMODE(core_file.stat().st_mode) == 0o600


KILLED_WRITER = """
import sys
from tarvenacore.basesettings import ConfBase
class C(ConfBase):
    def get_default_config_dir(self): return sys.argv[1]
    def get_conf_file_name(self): return "test.conf"
c = C()
n = 0
print("ready", flush=True)
while True:
    n += 1
    for k in range(300):
        c.config["cloud"]["k%d" % k] = str(n)   # every key of one save holds the same counter
    c._save()
"""


def test_save_killed_half_way_leaves_a_whole_file(make_store, user_file, tmp_path, isolated_env):
    make_store(DEFAULTS)  # creates the folder and the user file
    defaults = tmp_path / "defaults0"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    seen = set()
    for attempt in range(12):
        proc = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(defaults)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert proc.stdout.readline().strip() == b"ready"
        time.sleep(0.05 + 0.037 * attempt)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        text = user_file.read_text()
        parser = configparser.ConfigParser()
        parser.read_string(text)
        counters = {v for k, v in parser["cloud"].items() if k.startswith("k")}
        assert text.endswith("\n\n") and len(counters) <= 1, "torn settings file"
        assert stat.S_IMODE(user_file.stat().st_mode) == 0o600
        seen |= counters
    assert seen, "the writer never completed a save"


def test_a_save_sweeps_the_working_copies_of_killed_saves(make_store, user_file, tmp_path):
    """A save killed half-way leaves its working copy ".test.conf.tcw-XXXXXX":
    a later save removes those that are old, and nothing else (a fresh one may
    be a save that still runs; a file of the user's own, ".test.conf.backup",
    is never one, however old)."""
    store = make_store(DEFAULTS)
    folder = user_file.parent
    stale = [folder / ".test.conf.tcw-AbC123", folder / ".test.conf.tcw-zz9ZZ9"]
    kept = [folder / name for name in (".test.conf.tcw-AbC12", ".test.conf.tcw-AbC1234", ".test.conf.tcw-AbC12-",
                                       ".other.conf.tcw-AbC123", "test.conf.tcw-AbC123", ".test.conf.backup",
                                       ".test.conf.AbC123")]
    fresh = folder / ".test.conf.tcw-Fresh1"
    for path in stale + kept + [fresh]:
        path.write_text("[cloud]\n" + "x = 1\n" * 1000)
    outside = tmp_path / "outside"
    outside.write_text("keep")
    link, sub = folder / ".test.conf.tcw-Link12", folder / ".test.conf.tcw-Fold12"
    link.symlink_to(outside)
    sub.mkdir()
    old = time.time() - 3600
    for path in stale + kept + [link, sub]:
        os.utime(path, (old, old), follow_symlinks=False)
    store._save_value("cloud", "k", "1")
    assert not any(p.exists() for p in stale)
    assert all(p.exists() for p in kept + [fresh, sub]) and link.is_symlink() and outside.read_text() == "keep"
    assert "k = 1" in user_file.read_text()


# ---- a value set through config, or any road: saved exactly, or refused naming its key ----

# what the reader treats specially at the ends and inside of a value (blanks of
# every kind, line breaks of every kind, comment marks, a lone surrogate) and
# plain text
VALUE = st.text(st.sampled_from(list("ab9 =:#;[]\t\n\r\x0b\x0c\x85\u00a0\u2028\u00e9\udce9")), max_size=8)
FORMS = {
    "item": lambda c, v: c.config["model_keys"].__setitem__("k", v),
    "set": lambda c, v: c.config.set("model_keys", "k", v),
    "proxy_update": lambda c, v: c.config["model_keys"].update({"k": v}),
    "section": lambda c, v: c.config.__setitem__("model_keys", {"k": v, "other": "kept"}),
    "read_dict": lambda c, v: c.config.read_dict({"model_keys": {"k": v}}),
    "update": lambda c, v: c.config.update({"model_keys": {"k": v}}),
    "setter": lambda c, v: setattr(c, "network__proxy_user", v),
}
VALUE_TALLY = Counter()


def reads_back(value):
    """Whether the file form holds `value` exactly: written by the INI writer,
    read back as a settings file is read (UTF-8, universal line ends)."""
    import io
    writer = configparser.RawConfigParser()
    writer["s"] = {}
    writer.set("s", "k", value)
    text = io.StringIO()
    writer.write(text)
    try:
        data = text.getvalue().encode("utf-8")
    except UnicodeEncodeError:
        return False
    reader = configparser.RawConfigParser()
    try:
        reader.read_file(io.TextIOWrapper(io.BytesIO(data), encoding="utf-8"))
    except configparser.Error:
        return False
    return reader.has_option("s", "k") and reader.get("s", "k") == value and reader.options("s") == ["k"]


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(form=st.sampled_from(sorted(FORMS)), value=VALUE)
def test_a_value_is_saved_exactly_or_refused_naming_its_key(core, form, value):
    """Every value the file reads back is saved exactly by every form; every
    other one is refused at set, naming its section and key, memory unchanged,
    and the store saves on."""
    section, key = ("network", "proxy_user") if form == "setter" else ("model_keys", "k")
    if not core.config.has_section("model_keys"):
        core.config.add_section("model_keys")
    core.config["model_keys"]["k"] = "before"
    core.network__proxy_user = "before"
    if reads_back(value):
        FORMS[form](core, value)
        core._save()
        back = CoreConf()
        stored = back.network__proxy_user if form == "setter" else back.config.get(section, key, raw=True)
        assert stored == value
        VALUE_TALLY.update(["saved"])
        return
    with pytest.raises(ValueError, match=rf"^The value of \[{section}\] {key} "):
        FORMS[form](core, value)
    assert core.config.get(section, key, raw=True) == "before"
    core.cloud__google_maps_api_key = "after"  # the store stays writable
    assert CoreConf().cloud__google_maps_api_key == "after"
    VALUE_TALLY.update(["refused"])


def test_the_value_property_saw_both_sides(capsys):
    """The property above ran both ways (run after it in one process)."""
    if not VALUE_TALLY:
        pytest.skip("the property ran in another process")
    with capsys.disabled():
        print(f"\nvalue round trip: {dict(VALUE_TALLY)}")
    assert VALUE_TALLY["saved"] > 10 and VALUE_TALLY["refused"] > 10


@pytest.mark.parametrize("value", ["a\n  b", "a\n# b", " x", "x\t", "a\r", "\udce9.csv"])
@pytest.mark.parametrize("form", sorted(FORMS))
def test_the_values_of_the_review_are_refused_at_set(core, form, value):
    section, key = ("network", "proxy_user") if form == "setter" else ("model_keys", "k")
    core.config.add_section("model_keys")
    with pytest.raises(ValueError, match=rf"^The value of \[{section}\] {key} "):
        FORMS[form](core, value)
    core.network__aws_custom_vpc = "vpc-1"  # the store stays writable
    assert CoreConf().network__aws_custom_vpc == "vpc-1"
