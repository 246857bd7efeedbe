"""tarvenacore: client library and worker-side runtime of the Tarvena platform.

The log channels (`Log`), the logger of a channel (`get_logger`) and the
compute engine facade (`engines`) are offered here; they are loaded on first
use, so importing the package itself does nothing more.

Loading the logging module (journaldesk), which every module of the package
loads except basekinds, basestate, envkinds, certsmith, socketwire and steps
(and which the first use of `Log` or `get_logger` loads), configures logging
for the whole process once: it creates the settings folder `~/.tarvena` and
its `logs` folder when missing and gives the root logger and each channel a
console handler and the rotating log file `~/.tarvena/logs/tarvena.log`
(under Airflow only the folders are made). Where that file cannot be written
(a read-only home), one line on standard error says so and logging goes to
the console alone. Modules that run data frames (computekit and those that
load it, such as tablecraft and sheetdesk) load pandas and numpy when loaded.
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
