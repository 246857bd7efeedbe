"""The folder listing written plainly in Python (pathlib and os), to compare the
tree's entries with, and a comparable form of a list of entries."""
from __future__ import annotations

import datetime
import os
from pathlib import Path

from tarvenacore.api_def import ObjectStorageMeta, StorageMetaChildrenLoadStatus


def reference_listing(tree, path, level=0, walk_path=()):
    out = []
    if not os.access(path, os.R_OK):
        return out
    try:
        here = os.stat(path)
        walk_path = walk_path + ((here.st_dev, here.st_ino),)
        for entry in sorted(Path(path).iterdir(), key=lambda p: p.name.lower()):
            if not os.access(entry, os.R_OK) or entry.name.startswith("."):
                continue
            prefix = str(entry.parent)
            key = os.path.join(prefix, entry.name)
            if entry.is_dir():
                meta = ObjectStorageMeta(key=key, name=entry.name, prefix=prefix, is_folder=True, level=level)
                st = entry.stat()
                if level < tree.max_level and (st.st_dev, st.st_ino) not in walk_path:
                    meta.children = reference_listing(tree, entry, level + 1, walk_path)
                    meta.children_loaded = StorageMetaChildrenLoadStatus.LOADED
            else:
                try:
                    size = os.path.getsize(key)
                except OSError:
                    size = None
                try:
                    when = datetime.datetime.fromtimestamp(os.path.getmtime(key), tree.time_zone)
                except Exception:
                    when = None
                meta = ObjectStorageMeta(key=key, name=entry.name, prefix=prefix, is_folder=False,
                                         level=level, size=size or 0, last_modified=when)
            out.append(meta)
    except PermissionError:
        pass
    return out


def plain(entries):
    """Every field of every entry, with its type, children included."""
    rows = []
    for e in entries:
        fields = vars(e)
        assert list(fields) == ["key", "name", "prefix", "is_folder", "level", "size", "last_modified",
                                "children", "children_loaded"]
        when = e.last_modified
        rows.append((e.key, e.name, e.prefix, e.is_folder, type(e.is_folder), e.level, type(e.level),
                     e.size, when, None if when is None else when.utcoffset(), e.children_loaded,
                     plain(e.children)))
    return rows


def shape(entries, indent=0):
    """Names and levels as indented lines (folders end in /, listed ones with their children)."""
    lines = []
    for e in entries:
        lines.append(" " * indent + e.name + ("/" if e.is_folder else "") + f" {e.level}")
        lines += shape(e.children, indent + 2)
    return lines
