"""tarvenacore: client library and worker-side runtime of the Tarvena platform.

The log channels (`Log`), the logger of a channel (`get_logger`) and the
compute engine facade (`engines`) are offered here; they are loaded on first
use, so importing a module of the package does not configure logging, create
the settings folder or load the data-frame libraries by itself.
"""

__all__ = ["Log", "get_logger", "engines"]

# The module of the package each offered name comes from.
_OFFERED = {"Log": "journaldesk", "get_logger": "journaldesk", "engines": "computekit"}


def __getattr__(name):
    module = _OFFERED.get(name)
    if module is not None:
        from importlib import import_module

        return getattr(import_module(f"{__name__}.{module}"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
