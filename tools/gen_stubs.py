"""Write the type stubs `tarvenacore/<module>.pyi` of the extension modules.

The stubs are made from the built modules themselves: the classes with their
bases, enum members and class constants, and every function with the
signature it reports (`__text_signature__`), the declared parameter types
its record carries (`fn.__self__.declared`) and the annotations given to it
(`fn.__self__.annotations`, which take precedence). Defaults are written `= ...`.

    python3 tools/gen_stubs.py [module ...]           write the stubs
    python3 tools/gen_stubs.py --check [module ...]   exit 1 naming the stale ones

Without module names every built module is handled, except those built
without declared parameter types (their stubs would lack the annotations).
"""
from __future__ import annotations

import argparse
import enum
import importlib
import importlib.machinery
import importlib.util
import inspect
import re
import sys
import types
import typing
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "tarvenacore"
STUB_DIR = ROOT / PACKAGE
PLAIN_DATA = (str, int, float, bool, bytes, list, dict, tuple, set, frozenset)


def module_names() -> list[str]:
    """Every extension module the sources define (src/<layer>/<name>/module.cpp)."""
    return sorted(p.parent.name for p in (ROOT / "src").glob("*/*/module.cpp"))


def is_built(name: str) -> bool:
    return any((STUB_DIR / (name + suffix)).exists() for suffix in importlib.machinery.EXTENSION_SUFFIXES)


def load(name: str):
    if str(ROOT) not in sys.path:
        sys.path.insert(0, str(ROOT))
    module = importlib.import_module(f"{PACKAGE}.{name}")
    where = Path(module.__file__).resolve().parent
    if where != STUB_DIR.resolve():
        raise RuntimeError(f"{module.__name__} was imported from {where}, not from {STUB_DIR}")
    return module


def declared(fn) -> dict[str, str | None] | None:
    """The declared parameter types of a built function; None for a build without them."""
    items = getattr(getattr(fn, "__self__", None), "declared", None)
    return None if items is None else dict(items)


def annotations(fn) -> dict:
    """The annotations given to a built function (parameter names and "return")."""
    return getattr(getattr(fn, "__self__", None), "annotations", None) or {}


def has_declared_types(module) -> bool:
    """Whether the module was built with records of the declared parameter types."""
    fn = next(_functions(module), None)
    return fn is None or declared(fn) is not None


def _functions(module):
    for obj in vars(module).values():
        if _is_builtin(obj, module.__name__):
            yield obj
        elif isinstance(obj, type) and obj.__module__ == module.__name__:
            for _, item in _members(obj):
                if item[0] in ("method", "static", "class", "abstract", "property"):
                    yield inspect.unwrap(item[1])


def _is_builtin(obj, module_name: str) -> bool:
    """A built function of the module, bare or behind the function that carries its annotations."""
    return getattr(obj, "__module__", None) == module_name and inspect.isbuiltin(inspect.unwrap(obj))


def _members(cls):
    """(name, (kind, function, ...)) of the members a stub shows, in definition order."""
    own = cls.__module__
    for name, value in cls.__dict__.items():
        if name[:1] == "_" == name[-1:] and name[:2] != "__":
            continue  # _sunder_ names belong to enum
        fn = getattr(value, "__func__", None)
        if isinstance(value, staticmethod):
            kind = "static"
        elif isinstance(value, classmethod):
            kind = "class"
        elif type(value).__name__ == "instancemethod":
            kind = "method"
        elif isinstance(value, property):
            yield name, ("property", value.fget, value.fset)
            continue
        elif inspect.isfunction(value) and (hasattr(value, "__wrapped__") or value.__module__ == own):
            fn = value
            kind = "abstract" if getattr(value, "__isabstractmethod__", False) else "method"
        else:
            if hasattr(type(value), "__get__"):
                value = getattr(cls, name)  # a constant read through a descriptor: its value
            if not name.startswith("_") and isinstance(value, type):
                yield name, ("alias", value)  # a class named through this one (a type alias)
            elif not name.startswith("_") and not callable(value):
                yield name, ("data", value)
            continue
        if getattr(fn, "__name__", name) == name:  # skip aliases a metaclass adds
            yield name, (kind, fn)


class StubWriter:
    def __init__(self, module):
        self.module = module
        self.name = module.__name__
        self.imports: set[str] = set()  # "import x" lines
        self.typing: set[str] = set()  # names from typing
        self.abstract = False

    # -- names of types ---------------------------------------------------
    def type_name(self, tp: type) -> str:
        if tp is type(None):
            return "None"
        mod, qual = tp.__module__, tp.__qualname__
        if mod == "builtins":
            return qual
        if mod == self.name:
            return qual
        try:
            found = importlib.import_module(mod)
            for part in qual.split("."):
                found = getattr(found, part)
        except (ImportError, AttributeError):
            found = None
        if found is not tp or mod.startswith("_"):
            self.typing.add("Any")
            return "Any"
        self.imports.add(mod)
        return f"{mod}.{qual}"

    def annotation(self, text: str) -> str:
        """An annotation text as the stub writes it: own names bare, others imported."""
        text = text.replace(f"{self.name}.", "")
        for mod in re.findall(rf"\b({PACKAGE}\.\w+)\.", text):
            self.imports.add(mod)
        # a class of another package (pandas.DataFrame): its module imported
        for mod in re.findall(r"(?<![\w.])([a-z_]\w*(?:\.[a-z_]\w*)*)\.[A-Z]\w*", text):
            if mod != self.name and not mod.startswith(f"{PACKAGE}.") and importlib.util.find_spec(mod.split(".")[0]):
                self.imports.add(mod)
        for word in re.findall(r"(?<![\w.])([A-Za-z_]\w*)", text):
            own = getattr(self.module, word, None)
            if word in typing.__all__ and word[0].isupper() and getattr(own, "__module__", None) != self.name:
                self.typing.add(word)
        return text

    def annotation_object(self, obj) -> str:
        """An annotation object (a class, a typing form, a quoted name) as the stub writes it."""
        if isinstance(obj, str):
            return repr(obj)
        if obj is None:
            return "None"
        origin, args = typing.get_origin(obj), typing.get_args(obj)
        if origin is types.UnionType:
            return " | ".join(self.annotation_object(a) for a in args)
        if origin is typing.Union:
            self.typing.add("Union")
            return f"Union[{', '.join(self.annotation_object(a) for a in args)}]"
        if origin is not None and args:
            return f"{self.annotation_object(origin)}[{', '.join(self.annotation_object(a) for a in args)}]"
        if isinstance(obj, type):
            return self.type_name(obj)
        self.typing.add("Any")
        return "Any"

    # -- functions --------------------------------------------------------
    def function(self, name: str, fn, decorators=(), returns: str | None = None) -> list[str]:
        target = inspect.unwrap(fn)
        types = {k: v for k, v in (declared(target) or {}).items() if v}
        given = annotations(target)
        types.update({k: self.annotation_object(v) for k, v in given.items() if k != "return"})
        if returns is None and "return" in given:
            returns = self.annotation_object(given["return"])
        try:
            sig = inspect.signature(target)
        except (ValueError, TypeError):
            self.typing.add("Any")
            params = ["*args: Any", "**kwargs: Any"]
        else:
            params = self.parameters(sig, types)
        ret = f" -> {returns}" if returns else ""
        return [f"@{d}" for d in decorators] + [f"def {name}({', '.join(params)}){ret}: ..."]

    def parameters(self, sig: inspect.Signature, types: dict) -> list[str]:
        out = []
        kinds = [p.kind for p in sig.parameters.values()]
        star_done = inspect.Parameter.VAR_POSITIONAL in kinds
        for i, p in enumerate(sig.parameters.values()):
            if p.kind is p.KEYWORD_ONLY and not star_done:
                out.append("*")
                star_done = True
            text = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name
            if types.get(p.name):
                text += ": " + self.annotation(types[p.name])
            if p.default is not p.empty:
                text += " = ..." if types.get(p.name) else "=..."
            out.append(text)
            if p.kind is p.POSITIONAL_ONLY and (i + 1 == len(kinds) or kinds[i + 1] is not p.POSITIONAL_ONLY):
                out.append("/")
        return out

    # -- classes ----------------------------------------------------------
    def class_lines(self, cls: type) -> list[str]:
        bases = [self.type_name(b) for b in cls.__bases__ if b is not object]
        meta = type(cls)
        if meta is not type and not any(issubclass(type(b), meta) for b in cls.__bases__):
            bases.append(f"metaclass={self.type_name(meta)}")
        head = f"class {cls.__name__}({', '.join(bases)}):" if bases else f"class {cls.__name__}:"
        body: list[str] = []
        annotated = {k: v for k, v in cls.__dict__.get("__annotations__", {}).items()
                     if not k.startswith("_") and isinstance(v, str)}
        for name, text in annotated.items():
            body.append(f"{name}: {self.annotation(text)}")
        if isinstance(cls, enum.EnumMeta):
            for name, member in cls.__members__.items():
                value = member.value
                shown = repr(value) if type(value) in (str, int, float, bool) else "..."
                body.append(f"{name} = {shown}")
        for name, item in _members(cls):
            kind = item[0]
            if kind == "alias":
                self.typing.add("TypeAlias")
                body.append(f"{name}: TypeAlias = {self.type_name(item[1])}")
                continue
            if kind == "data":
                if name in annotated or isinstance(item[1], cls):
                    continue  # an enum member, or annotated above
                value = item[1]
                shown = "Any" if value is None else self.type_name(type(value))
                if shown == "Any":
                    self.typing.add("Any")
                self.typing.add("ClassVar")
                body.append(f"{name}: ClassVar[{shown}]")
            elif kind == "property":
                fget, fset = item[1], item[2]
                decorators = ["property"]
                if getattr(fget, "__isabstractmethod__", False):
                    decorators.append("abstractmethod")
                    self.abstract = True
                body += self.function(name, fget, decorators)
                if fset is not None:
                    body += self.function(name, fset, [f"{name}.setter"], returns="None")
            else:
                decorators = {"static": ["staticmethod"], "class": ["classmethod"],
                              "abstract": ["abstractmethod"]}.get(kind, [])
                self.abstract |= kind == "abstract"
                body += self.function(name, item[1], decorators, "None" if name == "__init__" else None)
        return [head] + ["    " + line for line in body or ["..."]]

    # -- the module -------------------------------------------------------
    def render(self) -> str:
        blocks: list[list[str]] = []
        for name, obj in vars(self.module).items():
            if name.startswith("__"):
                continue
            if isinstance(obj, type):
                if obj.__module__ == self.name:
                    blocks.append(self.class_lines(obj))
            elif _is_builtin(obj, self.name):
                blocks.append(self.function(name, obj))
            elif type(obj).__module__ == self.name and not name.startswith("_"):
                blocks.append([f"{name}: {type(obj).__qualname__}"])
            elif inspect.ismodule(obj) or callable(obj) or name.startswith("_"):
                continue  # imports
            elif type(obj) in PLAIN_DATA:
                blocks.append([f"{name}: {type(obj).__name__}"])
        head = [f"import {mod}" for mod in sorted(self.imports)]
        if self.abstract:
            head.append("from abc import abstractmethod")
        if self.typing:
            head.append(f"from typing import {', '.join(sorted(self.typing))}")
        parts = ["\n".join(head)] if head else []
        parts += ["\n".join(block) for block in blocks]
        return "# Generated by tools/gen_stubs.py from the built module: do not edit.\n" + \
            "\n\n".join(parts) + "\n"


def render(name: str) -> str:
    """The stub text of the extension module `name`."""
    return StubWriter(load(name)).render()


def stub_path(name: str, stub_dir: Path = STUB_DIR) -> Path:
    return stub_dir / f"{name}.pyi"


def selected(names: list[str]) -> list[str]:
    """The modules to handle: those named, or every built one with declared types."""
    if names:
        unknown = sorted(set(names) - set(module_names()))
        if unknown:
            raise SystemExit(f"unknown module(s): {', '.join(unknown)}")
        return names
    out = []
    for name in module_names():
        if not is_built(name):
            print(f"skipped {name}: not built", file=sys.stderr)
        elif not has_declared_types(load(name)):
            print(f"skipped {name}: built without declared parameter types", file=sys.stderr)
        else:
            out.append(name)
    return out


def main(argv: list[str] | None = None, stub_dir: Path = STUB_DIR) -> int:
    parser = argparse.ArgumentParser(description="Write or check the type stubs of the extension modules.")
    parser.add_argument("--check", action="store_true", help="name the stale stubs and exit 1, write nothing")
    parser.add_argument("modules", nargs="*", help="module names (default: every built module)")
    args = parser.parse_args(argv)
    stale = []
    for name in selected(args.modules):
        path = stub_path(name, stub_dir)
        text = render(name)
        current = path.read_text() if path.exists() else None
        if current == text:
            continue
        if args.check:
            stale.append(path)
        else:
            path.write_text(text)
            print(f"wrote {path}")
    for path in stale:
        print(f"stale: {path}")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
