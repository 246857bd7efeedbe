"""Typed settings reads and saves against the same work in plain Python.

10 000 reads per case over the shipped core.conf: ours (basesettings) and a
plain-Python read with the same behaviour (configparser lookup, conversion,
validation rules). Then 200 saves of one key per case: ours and a plain-Python
save of a copy of the same file (exclusive lock on a lock file, read the file,
set the key, write a new file, sync it and move it into place). Prints both
times and their ratio (below 1.0 means ours is faster). Not a test: figures
vary with the machine.
"""
from __future__ import annotations

import configparser
import fcntl
import os
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench_basesettings")  # never the real ~/.tarvena

from benchutil import best  # noqa: E402
from tarvenacore.basesettings import basesettings_glbl as conf  # noqa: E402

N = 10_000
SAVES = 200
RULES = ((lambda v: v > 0, "Must be > 0"), (lambda v: v <= 1000, "Must be <= 1000"))


def plain_get(parser, section, key, key_type=str, *rules):
    """The typed read in plain Python, on its common road (key present, valid)."""
    text = parser[section][key]
    if key_type is str:
        value = text
    elif key_type is int:
        value = int(text)
    elif key_type is float:
        value = float(text)
    elif key_type is bool:
        value = str(text).lower().strip() == "true"
    else:
        raise SystemError(f"Unsupported key_type: {key_type}")
    for test, _msg in rules:
        if not test(value):
            raise AssertionError("not on the benchmark's road")
    return value


def main():
    parser = configparser.ConfigParser()
    parser.read(conf.get_config_file_path(), encoding="utf-8")
    cases = [
        ("int, two rules (_get)",
         lambda: [conf._get("cloud", "upload_chunk_mb", int, *RULES) for _ in range(N)],
         lambda: [plain_get(parser, "cloud", "upload_chunk_mb", int, *RULES) for _ in range(N)]),
        ("bool (_get)",
         lambda: [conf._get("network", "bypass_ssl_verification", bool) for _ in range(N)],
         lambda: [plain_get(parser, "network", "bypass_ssl_verification", bool) for _ in range(N)]),
        ("text (_get)",
         lambda: [conf._get("container", "engine") for _ in range(N)],
         lambda: [plain_get(parser, "container", "engine") for _ in range(N)]),
        ("property cloud__upload_chunk_mb",
         lambda: [conf.cloud__upload_chunk_mb for _ in range(N)],
         lambda: [plain_get(parser, "cloud", "upload_chunk_mb", int, *RULES) for _ in range(N)]),
    ]
    print(f"{N} typed reads per case (best of 5)")
    print(f"{'case':34} {'ours ms':>9} {'plain ms':>9} {'ratio':>7}")
    for name, ours, plain in cases:
        assert ours() == plain()
        t_ours, t_plain = best(ours), best(plain)
        print(f"{name:34} {t_ours * 1e3:9.2f} {t_plain * 1e3:9.2f} {t_ours / t_plain:7.2f}")
    saves()


def plain_save(path, section, key, value):
    """A locked save of one key in plain Python, on its common road."""
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        parser = configparser.ConfigParser()
        with open(path, encoding="utf-8") as f:
            parser.read_file(f)
        parser[section][key] = value
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path))
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            parser.write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)


def saves():
    copy = conf.get_config_file_path() + ".plain"
    shutil.copyfile(conf.get_config_file_path(), copy)
    cases = [
        ("save one key (_save_value)",
         lambda: [conf._save_value("container", "engine", f"e{i % 2}") for i in range(SAVES)],
         lambda: [plain_save(copy, "container", "engine", f"e{i % 2}") for i in range(SAVES)]),
        ("setter cloud__google_maps_api_key",
         lambda: [setattr(conf, "cloud__google_maps_api_key", f"k{i % 2}") for i in range(SAVES)],
         lambda: [plain_save(copy, "cloud", "google_maps_api_key", f"k{i % 2}") for i in range(SAVES)]),
    ]
    print(f"\n{SAVES} saves of one key per case (best of 5)")
    print(f"{'case':34} {'ours ms':>9} {'plain ms':>9} {'ratio':>7}")
    for name, ours, plain in cases:
        t_ours, t_plain = best(ours), best(plain)
        print(f"{name:34} {t_ours * 1e3:9.2f} {t_plain * 1e3:9.2f} {t_ours / t_plain:7.2f}")


if __name__ == "__main__":
    main()
