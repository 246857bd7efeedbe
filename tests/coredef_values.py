"""Other values of CoreDef's constants for a test.

CoreDef's constants cannot be assigned: each reads its value from basekinds'
private table at every use, and the package reads them at the moment of use.
A test gives a constant another value by patching that table: through
monkeypatch, so the value comes back when the test ends, or, in a child
interpreter of the test's own, for the rest of the child's life."""
from tarvenacore import basekinds


def _table(name: str) -> dict:
    table = basekinds._coredef_values
    if name not in table:
        raise KeyError(f"CoreDef has no constant {name}")  # a misspelt name would change nothing
    return table


def set_constant(monkeypatch, name: str, value) -> None:
    """CoreDef.<name> reads `value` until the test ends."""
    monkeypatch.setitem(_table(name), name, value)


def set_constant_in_child(name: str, value) -> None:
    """CoreDef.<name> reads `value` for the rest of this (child) interpreter's life."""
    _table(name)[name] = value
