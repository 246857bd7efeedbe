"""tarvenacore: client library and worker-side runtime of the Tarvena platform.

The log channels (`Log`) and the logger of a channel (`get_logger`) are offered
here; they are loaded on first use, so importing a module of the package does
not configure logging or create the settings folder by itself.
"""

__all__ = ["Log", "get_logger"]


def __getattr__(name):
    if name in __all__:
        from tarvenacore import journaldesk

        return getattr(journaldesk, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
