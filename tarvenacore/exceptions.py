"""Exception kinds of the package's pure-source modules.

All of them are plain subclasses of `Exception`, so each can be caught by its
own type. `SSOError` and `UnauthorizedError` are also offered by
`tarvenacore.util`, where their callers import them from.
"""

__all__ = ["ProcessExecutionError", "SSOError", "UnauthorizedError"]


class ProcessExecutionError(Exception):
    """A process has pending issues and the caller asked to raise on them.

    Raised without arguments: the issues themselves have been logged just
    before, so the exception carries no text of its own.
    """


class SSOError(Exception):
    """The single sign-on token of an AWS profile cannot be loaded or is refused.

    Built with one positional argument, the SDK error that was caught, and
    raised from it (``raise SSOError(err) from err``).
    """

    @property
    def original_error(self):
        """The SDK error this error was built from, or None."""
        return self.args[0] if self.args else None


class UnauthorizedError(Exception):
    """A console login or token refresh failed; the user must log in again.

    Built with one argument, the message text.
    """
