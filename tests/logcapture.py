"""A logging handler that keeps every record, for tests that read the logs."""
import logging


class LogCapture(logging.Handler):
    """Every record a logger emits while attached."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record):
        self.records.append(record)

    def lines(self, level: str | None = None) -> list[str]:
        """Messages, optionally of one level ("INFO", "error", ...)."""
        return [r.getMessage() for r in self.records if level is None or r.levelname == level.upper()]

    @property
    def entries(self) -> list[tuple[str, str, bool]]:
        """(level name, message, whether it carries a traceback) of each record."""
        return [(r.levelname, r.getMessage(), bool(r.exc_info)) for r in self.records]

    @property
    def text(self) -> str:
        """The records formatted as logging would print them, tracebacks included."""
        return "\n".join(logging.Formatter().format(r) for r in self.records)
