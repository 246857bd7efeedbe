"""Stand-in for pyspark.pandas.config."""
from pyspark import CALLS, FAIL


def set_option(key, value):
    CALLS.append(("set_option", key, value))
    if "set_option" in FAIL:
        raise RuntimeError("set_option failed")
