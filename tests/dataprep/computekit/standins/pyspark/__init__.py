"""Stand-in for pyspark: the configuration class, recording every call."""

# (name, *arguments) of every call, in order.
CALLS: list[tuple] = []
# Switches a test sets to make a call fail: "getConf", "stop", "getOrCreate", "set_option".
FAIL: set[str] = set()


class SparkConf:
    def __init__(self, loadDefaults=True):
        CALLS.append(("SparkConf", loadDefaults))
        self._conf: dict = {}

    def set(self, key, value):
        CALLS.append(("SparkConf.set", key, value))
        if not isinstance(key, str) or not isinstance(value, str):
            raise TypeError("SparkConf takes text keys and values")
        self._conf[key] = value
        return self

    def get(self, key, default=None):
        return self._conf.get(key, default)

    def getAll(self):
        return list(self._conf.items())
