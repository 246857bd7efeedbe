"""The sampling record of a worksheet: how rows are drawn from a source and
what is known of the source's size.
"""
from __future__ import annotations

__all__ = ["SamplingSettings"]


def _opt_int(name: str, value):
    """An integer (not a truth value) or None; anything else raises TypeError."""
    if value is None or (isinstance(value, int) and not isinstance(value, bool)):
        return value
    raise TypeError(f"{name} must be an integer or None, got {type(value).__name__}")


def _opt_bool(name: str, value):
    if isinstance(value, bool):
        return value
    raise TypeError(f"{name} must be True or False, got {type(value).__name__}")


class SamplingSettings:
    """Sampling of a worksheet's data.

    Fields (plain attributes; the worksheet JSON stores them by name):

    - `sampling_method`: None while it is still to be chosen automatically,
      else one of "ALL", "TOP", "BOTTOM", "RANDOM";
    - `sample_size_app`, `sample_size_worker`: row counts, None for the
      default (the CSV reader then takes `CoreDef.SAMPLING_SIZE_DEFAULT_APP`);
    - `run_steps_only_on_cloud`: set after a load on a worker;
    - `total_rows`, `total_size_in_bytes`, `total_rows_is_estimated`: what the
      worker reported of the source.
    """

    METHODS = ("ALL", "TOP", "BOTTOM", "RANDOM")

    def __init__(self):
        self.sampling_method = None
        self.sample_size_app = None
        self.sample_size_worker = None
        self.run_steps_only_on_cloud = False
        self.total_rows = None
        self.total_size_in_bytes = None
        self.total_rows_is_estimated = False

    @staticmethod
    def normalize_method(method):
        """The method upper-cased, or None for None or empty text; ValueError for an unknown name."""
        if method is None:
            return None
        if not isinstance(method, str):
            raise TypeError(f"sampling_method must be text or None, got {type(method).__name__}")
        text = method.strip().upper()
        if not text:
            return None
        if text not in SamplingSettings.METHODS:
            raise ValueError(f"Unknown sampling method {method!r}; expected one of "
                             + ", ".join(SamplingSettings.METHODS))
        return text

    @staticmethod
    def create_from_conn_conf(conn_conf) -> "SamplingSettings":
        """Settings for reading the local file of a connection record in this process.

        Reads the record's `sampling_method` and `sample_size` (a row limit
        when it is an integer above 0); missing attributes count as None.
        The method is upper-cased; when the record leaves it open it is
        decided here: "TOP" when a row limit is given, else "ALL" (the whole
        file). The row limit becomes `sample_size_worker`, since this process
        holds the data as a worker would. `sample_size_app` stays None: the
        record's own `sample_size_app` is the client preview of a worker load
        and does not limit a local read.
        """
        settings = SamplingSettings()
        limit = getattr(conn_conf, "sample_size", None)
        limit = _opt_int("sample_size", limit)
        if limit is not None and limit <= 0:
            limit = None
        method = SamplingSettings.normalize_method(getattr(conn_conf, "sampling_method", None))
        if method is None:
            method = "TOP" if limit is not None else "ALL"
        settings.sampling_method = method
        settings.sample_size_worker = limit
        return settings

    @classmethod
    def create_from_dict(cls, d) -> "SamplingSettings":
        """Rebuild the record from its stored attribute dictionary.

        Known fields are checked (method name, integers, truth values) and
        set; unknown keys are ignored; missing keys keep the defaults.
        Raises TypeError or ValueError for a value it cannot take.
        """
        if not isinstance(d, dict):
            raise TypeError(f"SamplingSettings.create_from_dict needs a dict, got {type(d).__name__}")
        settings = cls()
        if "sampling_method" in d:
            settings.sampling_method = cls.normalize_method(d["sampling_method"])
        for name in ("sample_size_app", "sample_size_worker", "total_rows", "total_size_in_bytes"):
            if name in d:
                setattr(settings, name, _opt_int(name, d[name]))
        for name in ("run_steps_only_on_cloud", "total_rows_is_estimated"):
            if name in d:
                setattr(settings, name, _opt_bool(name, d[name]))
        return settings

    def __str__(self) -> str:
        method = self.sampling_method or "AUTO"
        sizes = f"app {self.sample_size_app}, worker {self.sample_size_worker}"
        total = "unknown" if self.total_rows is None else (
            f"{'~' if self.total_rows_is_estimated else ''}{self.total_rows}")
        cloud = ", steps only on cloud" if self.run_steps_only_on_cloud else ""
        return f"method {method}, sample size {sizes}, total rows {total}{cloud}"

    def __repr__(self) -> str:
        fields = ", ".join(f"{k}={v!r}" for k, v in vars(self).items())
        return f"SamplingSettings({fields})"
