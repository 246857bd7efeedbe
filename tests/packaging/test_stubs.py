"""The committed type stubs match the built modules and show their whole API."""
import ast
import inspect
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import gen_stubs  # noqa: E402

MODULES = gen_stubs.module_names()


def built(name):
    if not gen_stubs.is_built(name):
        pytest.skip(f"tarvenacore.{name} is not built")
    return gen_stubs.load(name)


@pytest.mark.parametrize("name", MODULES)
def test_committed_stub_is_current(name):
    module = built(name)
    if not gen_stubs.has_declared_types(module):
        pytest.skip(f"tarvenacore.{name} is built without declared parameter types")
    path = gen_stubs.stub_path(name)
    assert path.exists(), f"missing stub {path.name}: run python3 tools/gen_stubs.py"
    assert path.read_text() == gen_stubs.render(name), f"stale stub {path.name}: run python3 tools/gen_stubs.py"


def runtime_function(value):
    """The function behind a class member, None for data."""
    if isinstance(value, property):
        return value.fget
    if isinstance(value, (staticmethod, classmethod)) or type(value).__name__ == "instancemethod":
        return value.__func__
    return value if inspect.isfunction(value) else None


def stub_defs(body):
    """name -> first FunctionDef (a property's getter), and the names given a value or type."""
    defs, names = {}, set()
    for node in body:
        if isinstance(node, ast.FunctionDef):
            defs.setdefault(node.name, node)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
    return defs, names


def assert_same_parameters(module, qualname, fn, node):
    target = inspect.unwrap(fn)
    params = list(inspect.signature(target).parameters)
    a = node.args
    shown = [x.arg for x in a.posonlyargs + a.args] + ([a.vararg.arg] if a.vararg else []) + \
        [x.arg for x in a.kwonlyargs] + ([a.kwarg.arg] if a.kwarg else [])
    assert shown == params, qualname
    annotations = {x.arg: x.annotation for x in a.posonlyargs + a.args + a.kwonlyargs}
    given = gen_stubs.annotations(target)
    assert (node.returns is not None) == ("return" in given or node.name == "__init__"), qualname
    for pname, text in (gen_stubs.declared(target) or {}).items():
        ann = annotations.get(pname)
        if pname in given:
            assert ann is not None, (qualname, pname)  # compared by value in the module's own tests
        elif text is None:
            assert ann is None, (qualname, pname)
        else:
            assert ann is not None and ast.unparse(ann) == text.replace(module.__name__ + ".", ""), (qualname, pname)


@pytest.mark.parametrize("name", MODULES)
def test_stub_shows_every_class_method_and_argument(name):
    module = built(name)
    tree = ast.parse(gen_stubs.render(name))
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    functions, _ = stub_defs(tree.body)
    for cname, obj in vars(module).items():
        if gen_stubs._is_builtin(obj, module.__name__):
            assert cname in functions, f"{name}.{cname}"
            assert_same_parameters(module, cname, obj, functions[cname])
        if not (isinstance(obj, type) and obj.__module__ == module.__name__):
            continue
        assert cname in classes, f"{name}.{cname}"
        defs, names = stub_defs(classes[cname].body)
        for attr, value in vars(obj).items():
            if attr.startswith("_"):
                continue
            fn = runtime_function(value)
            if fn is None:
                assert attr in names, f"{cname}.{attr}"
                continue
            assert attr in defs, f"{cname}.{attr}"
            assert_same_parameters(module, f"{cname}.{attr}", fn, defs[attr])


def test_functions_without_declared_types_get_bare_parameters():
    writer = gen_stubs.StubWriter(inspect)
    assert writer.function("f", divmod) == ["def f(x, y, /): ..."]
    assert writer.function("g", lambda a, *rest, key=1, **kw: None, ["staticmethod"]) == \
        ["@staticmethod", "def g(a, *rest, key=..., **kw): ..."]


def test_check_names_stale_stubs_without_writing(tmp_path, capsys):
    names = [n for n in MODULES if gen_stubs.is_built(n)][:2]
    if not names:
        pytest.skip("no module is built")
    assert gen_stubs.main(names, stub_dir=tmp_path) == 0
    stale = gen_stubs.stub_path(names[0], tmp_path)
    stale.write_text(stale.read_text() + "x: int\n")
    before = {p.name: p.read_text() for p in tmp_path.iterdir()}
    capsys.readouterr()
    assert gen_stubs.main(["--check", *names], stub_dir=tmp_path) == 1
    out = capsys.readouterr().out
    assert f"stale: {stale}" in out and all(f"stale: {tmp_path / n}.pyi" not in out for n in names[1:])
    assert {p.name: p.read_text() for p in tmp_path.iterdir()} == before
    stale.unlink()
    assert gen_stubs.main(["--check", *names], stub_dir=tmp_path) == 1  # a missing stub is stale too
    assert gen_stubs.main(names, stub_dir=tmp_path) == 0
    assert gen_stubs.main(["--check", *names], stub_dir=tmp_path) == 0
