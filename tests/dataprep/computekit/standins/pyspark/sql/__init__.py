"""Stand-in for pyspark.sql: sessions, their builder and context, recording every call."""
from pyspark import CALLS, FAIL, SparkConf


class _HadoopConf:
    def __init__(self):
        self.values: dict = {}

    def set(self, key, value):
        CALLS.append(("hadoop.set", key, value))
        self.values[key] = value


class _JavaContext:
    def __init__(self):
        self.hadoop = _HadoopConf()

    def hadoopConfiguration(self):
        return self.hadoop


class _Context:
    def __init__(self, conf):
        self._conf = conf
        self._jsc = _JavaContext()

    def getConf(self):
        if "getConf" in FAIL:
            raise RuntimeError("getConf failed")
        return self._conf

    def setJobDescription(self, desc):
        CALLS.append(("setJobDescription", desc))


class _Builder:
    def __init__(self):
        self._app = None
        self._master = None
        self._conf = None

    def appName(self, name):
        CALLS.append(("builder.appName", name))
        self._app = name
        return self

    def master(self, url):
        CALLS.append(("builder.master", url))
        self._master = url
        return self

    def config(self, key=None, value=None, conf=None):
        CALLS.append(("builder.config", key, value, None if conf is None else conf.getAll()))
        self._conf = conf
        return self

    def getOrCreate(self):
        CALLS.append(("builder.getOrCreate",))
        if "getOrCreate" in FAIL:
            raise RuntimeError("getOrCreate failed")
        session = SparkSession(self._app, self._master, self._conf or SparkConf())
        SparkSession._active = session
        return session


class _BuilderProperty:
    def __get__(self, obj, owner):
        return _Builder()


class SparkSession:
    _active = None
    builder = _BuilderProperty()

    def __init__(self, app, master, conf):
        self.app = app
        self.master = master
        self.sparkContext = _Context(conf)

    @classmethod
    def getActiveSession(cls):
        CALLS.append(("getActiveSession",))
        return cls._active

    def stop(self):
        CALLS.append(("stop", self.app))
        if "stop" in FAIL:
            raise RuntimeError("stop failed")
        self.sparkContext._jsc = None
        if SparkSession._active is self:
            SparkSession._active = None
