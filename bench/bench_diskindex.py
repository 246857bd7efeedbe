"""diskindex hot path against the plain Python way.

The tree of a folder holding 100k entries (99,000 files and 1,000 folders of
10 files each) at the default depth limit 1, so the folders' own entries are
listed too (110k records), against an os.scandir walk in Python that builds
the same ObjectStorageMeta records (goal: faster; both must agree).

Data is generated under bench/data/ (ignored by git) on the first run.
"""
import datetime
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from benchutil import best_run  # noqa: E402
from tarvenacore.api_def import ObjectStorageMeta, StorageMetaChildrenLoadStatus  # noqa: E402
from tarvenacore.diskindex import LocalFileMetaTree  # noqa: E402

DATA = ROOT / "bench" / "data"
TREE = DATA / "flat_100k"
REPEAT = 5


def make_tree():
    marker = DATA / "flat_100k.done"
    if marker.exists():
        return
    print("generating a folder of 100k entries ...", flush=True)
    TREE.mkdir(parents=True, exist_ok=True)
    for i in range(99000):
        (TREE / f"File{i:05d}.csv").write_bytes(b"x" * (i % 100))
    for d in range(1000):
        folder = TREE / f"folder{d:04d}"
        folder.mkdir(exist_ok=True)
        for k in range(10):
            (folder / f"part{k}.csv").write_bytes(b"y" * k)
    marker.write_text("ok")


def scandir_tree(path, level, max_level, zone):
    """The plain Python way: scandir, lower-cased name order, access and hidden
    tests, links followed, the same records."""
    out = []
    if not os.access(path, os.R_OK):
        return out
    try:
        with os.scandir(path) as it:
            entries = sorted(it, key=lambda e: e.name.lower())
        prefix = os.path.normpath(path)
        for e in entries:
            if not os.access(e.path, os.R_OK) or e.name.startswith("."):
                continue
            key = os.path.join(prefix, e.name)
            if e.is_dir():
                meta = ObjectStorageMeta(key=key, name=e.name, prefix=prefix, is_folder=True, level=level)
                if level < max_level:
                    meta.children = scandir_tree(key, level + 1, max_level, zone)
                    meta.children_loaded = StorageMetaChildrenLoadStatus.LOADED
            else:
                try:
                    st = os.stat(key)
                    size, when = st.st_size, datetime.datetime.fromtimestamp(st.st_mtime, zone)
                except OSError:
                    size, when = 0, None
                meta = ObjectStorageMeta(key=key, name=e.name, prefix=prefix, is_folder=False, level=level,
                                         size=size, last_modified=when)
            out.append(meta)
    except PermissionError:
        pass
    return out


def plain(entries):
    return [(e.key, e.name, e.prefix, e.is_folder, e.level, e.size, e.last_modified, e.children_loaded,
             plain(e.children)) for e in entries]


def main():
    make_tree()
    tree = LocalFileMetaTree()
    path = str(TREE)
    ours_s, ours = best_run(lambda: tree.get_tree(path))
    plain_s, theirs = best_run(lambda: scandir_tree(path, 0, tree.max_level, tree.time_zone))
    assert plain(ours) == plain(theirs), "the listings differ"
    count = sum(1 + len(e.children) for e in ours)
    print(f"tree of {count} entries, default depth: LocalFileMetaTree.get_tree {ours_s:.3f} s, "
          f"os.scandir walk {plain_s:.3f} s, ratio {plain_s / ours_s:.2f}x")


if __name__ == "__main__":
    main()
