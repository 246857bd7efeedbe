"""Base records of the worker websocket protocol.

- `TRVRequest`, `TRVResponse`, `EmptyResponse`: the message base classes. A
  message travels as a JSON object that carries its fields by name plus
  "meta_type" ("Request" or "Response") and "meta_name" (the class name without
  its "Request"/"Response" ending); a reply is rebuilt with `from_dict`.
- `ConnConf` and its kinds (`LocalFileConnConf`, `WorkerFileConnConf`,
  `InMemoryConnConf`, `S3ConnConf`, and one `DatabaseConnConf` kind per database,
  warehouse or search service), with `ConnConfFactory` and
  `ConnConfClassFactory`: where a load reads from or an export writes to.
- `EngConf` and `SparkEngConf`, with `EngConfFactory`: the data-frame engine of
  an operation.

Records keep their fields in the instance `__dict__` in the order they are set;
the dictionary form is that order, with enumeration members as their values and
nested records as their own dictionary form.
"""
from __future__ import annotations

import copy
import datetime as _dt
import enum
import json
import os
from typing import Any, ClassVar

from tarvenacore.basekinds import CoreDef, TRVConn, TRVEng

__all__ = [
    "TRVRequest", "TRVResponse", "EmptyResponse",
    "ConnConf", "LocalFileConnConf", "WorkerFileConnConf", "InMemoryConnConf", "S3ConnConf",
    "DatabaseConnConf", "RedshiftConnConf", "AthenaConnConf", "SnowflakeConnConf", "HiveConnConf",
    "PostgresqlConnConf", "MysqlConnConf", "SqliteConnConf", "MssqlConnConf", "OracleConnConf",
    "ElasticsearchConnConf", "OpensearchConnConf", "TrinoConnConf", "DremioConnConf", "HanaConnConf",
    "TeradataConnConf", "Db2ConnConf", "DynamodbConnConf", "CockroachdbConnConf", "ClouderaConnConf",
    "CustomDbConnConf",
    "ConnConfFactory", "ConnConfClassFactory",
    "EngConf", "SparkEngConf", "EngConfFactory",
    "to_plain",
]


def to_plain(value: Any) -> Any:
    """The JSON-ready form of a field value."""
    if isinstance(value, enum.Enum):
        return value.value
    if hasattr(value, "to_dict") and callable(value.to_dict):
        return value.to_dict()
    if isinstance(value, (_dt.datetime, _dt.date)):
        return value.isoformat()
    if isinstance(value, (list, tuple)):
        return [to_plain(v) for v in value]
    if isinstance(value, dict):
        return {k: to_plain(v) for k, v in value.items()}
    return value


def _dumps(value: Any) -> str:
    """json.dumps(value) with its defaults, made by the json module's C encoder
    directly (what json.dumps does for them, without its layers of calls)."""
    make = json.encoder.c_make_encoder
    if make is None:
        return json.dumps(value)
    encoder = make({}, json._default_encoder.default, json.encoder.encode_basestring_ascii, None,
                   ": ", ", ", False, False, True)
    return "".join(encoder(value, 0))


def _is_frame(value: Any) -> bool:
    mod = type(value).__module__ or ""
    return type(value).__name__ == "DataFrame" or mod.startswith(("pandas", "dask", "pyspark", "cudf"))


# --- messages -----------------------------------------------------------------

class _Message:
    """Fields declared in `FIELDS` (name -> default), set by keyword."""

    META_TYPE: ClassVar[str] = ""
    SUFFIX: ClassVar[str] = ""
    FIELDS: ClassVar[dict[str, Any]] = {}
    # field name -> function rebuilding the field from its dictionary form
    FIELD_LOADERS: ClassVar[dict[str, Any]] = {}

    def __init__(self, **kwargs):
        unknown = set(kwargs) - set(self.FIELDS)
        if unknown:
            raise TypeError(f"{type(self).__name__} got unexpected keyword arguments: {', '.join(sorted(unknown))}")
        for name, default in self.FIELDS.items():
            setattr(self, name, kwargs[name] if name in kwargs else copy.copy(default))

    @classmethod
    def meta_name(cls) -> str:
        """The message's name on the wire: the class name without its ending."""
        name = cls.__name__
        return name[: -len(cls.SUFFIX)] if cls.SUFFIX and name.endswith(cls.SUFFIX) else name

    def to_dict(self) -> dict:
        d = {"meta_type": self.META_TYPE, "meta_name": self.meta_name()}
        for name in self.FIELDS:
            d[name] = to_plain(getattr(self, name))
        return d

    def to_json(self) -> str:
        """The message text that is sent."""
        return _dumps(self.to_dict())

    @classmethod
    def from_dict(cls, d: dict):
        """Builds the message from its dictionary form (unknown keys are ignored)."""
        if not isinstance(d, dict):
            raise TypeError(f"{cls.__name__}.from_dict needs a dict, got {type(d).__name__}")
        kwargs = {}
        for name in cls.FIELDS:
            if name in d:
                loader = cls.FIELD_LOADERS.get(name)
                value = d[name]
                kwargs[name] = loader(value) if (loader and value is not None) else value
        return cls(**kwargs)

    @classmethod
    def from_json(cls, text: str | bytes):
        return cls.from_dict(json.loads(text))

    def __repr__(self):
        return f"{type(self).__name__}()"


class TRVRequest(_Message):
    """Base of every request sent to a worker process."""

    META_TYPE = "Request"
    SUFFIX = "Request"

    @property
    def name(self) -> str:
        """The request's name in logs ("HeartBeat" for `HeartBeatRequest`)."""
        return self.meta_name()


class TRVResponse(_Message):
    """Base of every response; `op_result` is set by the receiver after building."""

    META_TYPE = "Response"
    SUFFIX = "Response"
    op_result = None


class EmptyResponse(TRVResponse):
    """A response without payload: a reply without a body, or a failed request."""

    def __init__(self, op_result=None, **kwargs):
        super().__init__(**kwargs)
        self.op_result = op_result


# --- connection records ---------------------------------------------------------

# What a connection field holds, as far as credentials go: a secret (cleared);
# an address (the credentials in its URL user information, credential query
# and connection-string keys, JDBC and Oracle login forms cleared); a header
# or option value (the credentials it holds in header, key and every other
# form cleared); the name of a login mechanism (a text written as it is; the
# credentials a mechanism may be given in its place, a pair or a mapping,
# cleared); anything else, such as a query or a path (written exactly as it
# is).
SECRET = "secret"
ADDRESS = "address"
OPTION = "option"
MECHANISM = "mechanism"
AS_IS = "as is"

class ConnConf:
    """Base of the connection records: where data is read from or written to.

    `uuid` names a connection saved on a cluster console (None otherwise);
    `FIELDS` lists the constructor's keywords, the fields a saved
    configuration is rebuilt from.
    """

    CONN_TYPE: ClassVar[TRVConn | None] = None
    # fields that hold credentials; `copy_secure` clears them
    SECRET_FIELDS: ClassVar[tuple[str, ...]] = ()
    # What each field holds, as far as credentials go (see `field_role`);
    # a kind's table adds to its bases'.
    FIELD_ROLES: ClassVar[dict[str, str]] = {
        "conn_type": AS_IS, "sampling_method": AS_IS, "sample_size": AS_IS, "uuid": AS_IS,
    }
    # the declared fields: the constructor's keywords (a saved connection's
    # configuration is rebuilt from these names)
    FIELDS: ClassVar[tuple[str, ...]] = ("sampling_method", "sample_size", "uuid")

    def __init__(self, sampling_method: str | None = None, sample_size: int | None = None,
                 uuid: str | None = None):
        self.conn_type = self.CONN_TYPE
        self.uuid = uuid
        self.sampling_method = sampling_method
        self.sample_size = sample_size

    @property
    def sample_size_app(self) -> int:
        """Rows of the sample the application works on."""
        return self.sample_size if self.sample_size is not None else CoreDef.SAMPLING_SIZE_DEFAULT_APP

    @property
    def friendly_desc(self) -> str:
        """One-line description for display."""
        return str(self.conn_type)

    @property
    def friendly_long_desc(self) -> str:
        """Longer description for display."""
        return self.friendly_desc

    @property
    def sheetkit_name(self) -> str | None:
        """A worksheet name derived from the connection."""
        return None

    @classmethod
    def declared_roles(cls) -> dict[str, str]:
        """Every field's declared role, the kind's own rows over its bases'."""
        roles: dict[str, str] = {}
        for klass in reversed(cls.__mro__):
            roles.update(vars(klass).get("FIELD_ROLES", {}))
        roles.update(dict.fromkeys(cls.SECRET_FIELDS, SECRET))
        return roles

    @classmethod
    def field_role(cls, name) -> str:
        """What the field `name` holds: its declared role (`SECRET`,
        `ADDRESS`, `OPTION`, `MECHANISM` or `AS_IS`); a field with no row (a setting a
        service adds) is a `SECRET` when its name marks a credential, an
        `ADDRESS` when it names one as an address field does ("oracle_dsn",
        "db_host"), else an `OPTION`."""
        from tarvenacore.socketwire import _is_address_name, _is_credential_name

        role = cls.declared_roles().get(name)
        if role is not None:
            return role
        if _is_credential_name(name):
            return SECRET
        return ADDRESS if _is_address_name(name) else OPTION

    def copy_secure(self) -> "ConnConf":
        """A copy of the same kind without its secrets, each field cleared as
        its role asks (`field_role`): a secret becomes None; an address loses
        the credentials it holds (URL user information, credential query and
        connection-string keys, JDBC and Oracle logins, a login before the
        host); a header or option value loses the credentials it holds in
        any form, at any depth (the package's one credential scanner,
        `socketwire._without_credentials`); a mechanism keeps its name (a
        text), anything else in its place becomes None; anything else (a
        query, a path) is kept exactly as it is. The record itself is not
        changed."""
        from tarvenacore.socketwire import _without_credentials

        c = copy.copy(self)
        fields = vars(c)
        for name, value in list(fields.items()):
            role = self.field_role(name)
            if role == SECRET:
                fields[name] = None
            elif role == ADDRESS:
                fields[name] = _without_credentials(value, address="host")
            elif role == OPTION:
                fields[name] = _without_credentials(value)
            elif role == MECHANISM and not isinstance(value, str):
                fields[name] = None
        return c

    def to_dict(self) -> dict:
        """Fields by name, in the order they were set; a data frame becomes ""."""
        return {k: ("" if _is_frame(v) else to_plain(v)) for k, v in vars(self).items()}

    def to_json(self) -> str:
        return _dumps(self.to_dict())

    def __repr__(self):
        return f"{type(self).__name__}({self.friendly_desc})"


class _FileConnConf(ConnConf):
    FIELDS = ("file_path", "sampling_method", "sample_size", "uuid")
    FIELD_ROLES = {"file_path": AS_IS}

    def __init__(self, file_path: str | None = None, sampling_method: str | None = None,
                 sample_size: int | None = None, uuid: str | None = None):
        super().__init__(sampling_method=sampling_method, sample_size=sample_size, uuid=uuid)
        self.file_path = file_path

    @property
    def is_trv_file(self) -> bool:
        """Whether the file is a saved worksheet file."""
        return bool(self.file_path) and str(self.file_path).lower().endswith(CoreDef.APP_FILE_TYPE)

    @property
    def friendly_desc(self) -> str:
        return os.path.basename(self.file_path) if self.file_path else str(self.conn_type)

    @property
    def friendly_long_desc(self) -> str:
        return f"{self.conn_type}: {self.file_path}" if self.file_path else str(self.conn_type)

    @property
    def sheetkit_name(self) -> str | None:
        if not self.file_path:
            return None
        return os.path.splitext(os.path.basename(self.file_path))[0]


class LocalFileConnConf(_FileConnConf):
    """A file (or folder) on the local machine."""

    CONN_TYPE = TRVConn.DISKVIEW


class WorkerFileConnConf(_FileConnConf):
    """A file (or folder) on a worker."""

    CONN_TYPE = TRVConn.WORKER_FILE


class InMemoryConnConf(ConnConf):
    """A data frame held in memory (`df`)."""

    CONN_TYPE = TRVConn.IN_MEMORY
    FIELDS = ("df", "sampling_method", "sample_size", "uuid")
    FIELD_ROLES = {"df": AS_IS}

    def __init__(self, df=None, sampling_method: str | None = None, sample_size: int | None = None,
                 uuid: str | None = None):
        super().__init__(sampling_method=sampling_method, sample_size=sample_size, uuid=uuid)
        self.df = df

    @property
    def friendly_desc(self) -> str:
        return "In memory data"


class S3ConnConf(ConnConf):
    """An S3 (or S3-compatible) object-storage account and bucket."""

    CONN_TYPE = TRVConn.S3
    SECRET_FIELDS = ("aws_access_key_id", "aws_secret_access_key", "aws_session_token")
    FIELDS = ("aws_access_key_id", "aws_secret_access_key", "aws_session_token", "endpoint_url", "s3_bucket",
              "aws_region", "file_path", "sampling_method", "sample_size", "uuid")
    FIELD_ROLES = {"endpoint_url": ADDRESS, "s3_bucket": AS_IS, "aws_region": AS_IS, "file_path": AS_IS}

    def __init__(self, aws_access_key_id: str | None = None, aws_secret_access_key: str | None = None,
                 aws_session_token: str | None = None, endpoint_url: str | None = None,
                 s3_bucket: str | None = None, aws_region: str | None = None, file_path: str | None = None,
                 sampling_method: str | None = None, sample_size: int | None = None, uuid: str | None = None):
        super().__init__(sampling_method=sampling_method, sample_size=sample_size, uuid=uuid)
        self.aws_access_key_id = aws_access_key_id
        self.aws_secret_access_key = aws_secret_access_key
        self.aws_session_token = aws_session_token
        self.endpoint_url = endpoint_url
        self.s3_bucket = s3_bucket
        self.aws_region = aws_region
        self.file_path = file_path

    @property
    def friendly_desc(self) -> str:
        return f"s3://{self.s3_bucket or ''}/{self.file_path or ''}"

    @property
    def sheetkit_name(self) -> str | None:
        if not self.file_path:
            return None
        return os.path.splitext(os.path.basename(self.file_path.rstrip("/")))[0] or None


class _SettingNames(tuple):
    """The declared fields of a database connection record: the named ones,
    and any other setting name a service uses (host, port, database, ...).

    A name counts as a setting when it is an identifier that does not start
    with "_", is not "conn_type" (the kind comes from the record class) and
    names nothing of the record class itself (no method or property can be
    shadowed by a setting).
    """

    def __contains__(self, name) -> bool:
        return tuple.__contains__(self, name) or _is_setting_name(name)


def _is_setting_name(name) -> bool:
    return (isinstance(name, str) and name.isidentifier() and not name.startswith("_")
            and name != "conn_type" and not hasattr(DatabaseConnConf, name))


class DatabaseConnConf(ConnConf):
    """Base of the database, warehouse and search service connections.

    Every service has settings of its own (host, port, database, user, ...):
    the record keeps each setting it is given by keyword as an attribute of
    that name, so the settings a console sends survive a listing and travel
    back unchanged on an update. `FIELDS` admits every such setting name.
    `copy_secure` clears each setting as its role asks (see `FIELD_ROLES`
    and `ConnConf.copy_secure`).
    """

    FIELDS = _SettingNames(ConnConf.FIELDS)
    # The settings the services use, each with what it holds. A setting with
    # no row is a secret when its name marks a credential, else an option.
    FIELD_ROLES = {
        # where the service is: a login may stand in it (a database field too: drivers take a whole connection
        # string or URL there, "dbname=host=db user=etl password=pw", "database=postgresql://etl:pw@db/sales")
        **dict.fromkeys(("host", "hostname", "server", "servers", "hosts", "address", "dsn", "connect_string",
                         "connection_string", "conn_str", "url", "uri", "endpoint", "endpoint_url", "jdbc_url",
                         "service_url", "account", "proxy", "proxy_url", "tns", "database", "db", "dbname"), ADDRESS),
        # the logon data of a login mechanism (Teradata's "user@@password", "authcid=user password=pw",
        # "token=<jwt>"): a credential whatever its form
        "logdata": SECRET,
        # values handed to the driver: headers, options, driver arguments
        **dict.fromkeys(("options", "headers", "http_headers", "connect_args", "extra", "extras", "params",
                         "parameters", "properties", "connection_properties", "session_parameters", "kwargs",
                         "storage_options", "client_kwargs", "config", "settings", "ssl"), OPTION),
        # what to read, where it lies and how to log in: written as they are
        **dict.fromkeys(("query", "sql", "statement", "sql_query", "custom_query", "init_command", "init_sql",
                         "table", "table_name", "schema", "catalog", "warehouse", "role", "user", "username", "port", "path",
                         "file_path", "http_path", "s3_staging_dir", "work_group", "index", "bucket", "region",
                         "region_name", "driver", "dialect", "protocol", "scheme", "sslmode", "ssl_mode", "timeout",
                         "application_name", "kerberos_service_name", "name", "location", "folder", "directory",
                         "prefix", "filename", "sslrootcert", "sslcert", "ssl_ca", "ssl_cert", "s3_output_location",
                         # paths of the files that hold a credential (the file is not the credential)
                         "passfile", "password_file", "private_key_file", "private_key_path", "key_file",
                         "keytab_path"), AS_IS),
        # how to log in
        **dict.fromkeys(("auth", "auth_mechanism", "authMechanism", "auth_type", "auth_method", "authenticator",
                         "mechanism", "sasl_mechanism", "logmech"), MECHANISM),
    }

    def __init__(self, sampling_method: str | None = None, sample_size: int | None = None,
                 uuid: str | None = None, **settings):
        super().__init__(sampling_method=sampling_method, sample_size=sample_size, uuid=uuid)
        for name, value in settings.items():
            if not _is_setting_name(name):
                raise TypeError(f"{type(self).__name__} got an invalid setting name {name!r}")
            setattr(self, name, value)


class RedshiftConnConf(DatabaseConnConf):
    """An Amazon Redshift connection."""

    CONN_TYPE = TRVConn.REDSHIFT


class AthenaConnConf(DatabaseConnConf):
    """An Amazon Athena connection."""

    CONN_TYPE = TRVConn.ATHENA


class SnowflakeConnConf(DatabaseConnConf):
    """A Snowflake connection."""

    CONN_TYPE = TRVConn.SNOWFLAKE


class HiveConnConf(DatabaseConnConf):
    """A Hive (Hadoop) connection."""

    CONN_TYPE = TRVConn.HIVE


class PostgresqlConnConf(DatabaseConnConf):
    """A PostgreSQL connection."""

    CONN_TYPE = TRVConn.POSTGRESQL


class MysqlConnConf(DatabaseConnConf):
    """A MySQL connection."""

    CONN_TYPE = TRVConn.MYSQL


class SqliteConnConf(DatabaseConnConf):
    """A SQLite connection."""

    CONN_TYPE = TRVConn.SQLITE


class MssqlConnConf(DatabaseConnConf):
    """A SQL Server connection."""

    CONN_TYPE = TRVConn.MSSQL


class OracleConnConf(DatabaseConnConf):
    """An Oracle connection."""

    CONN_TYPE = TRVConn.ORACLE


class ElasticsearchConnConf(DatabaseConnConf):
    """An Elasticsearch connection."""

    CONN_TYPE = TRVConn.ELASTICSEARCH


class OpensearchConnConf(DatabaseConnConf):
    """An OpenSearch connection."""

    CONN_TYPE = TRVConn.OPENSEARCH


class TrinoConnConf(DatabaseConnConf):
    """A Trino (Presto) connection."""

    CONN_TYPE = TRVConn.TRINO


class DremioConnConf(DatabaseConnConf):
    """A Dremio connection."""

    CONN_TYPE = TRVConn.DREMIO


class HanaConnConf(DatabaseConnConf):
    """A SAP HANA connection."""

    CONN_TYPE = TRVConn.HANA


class TeradataConnConf(DatabaseConnConf):
    """A Teradata connection."""

    CONN_TYPE = TRVConn.TERADATA


class Db2ConnConf(DatabaseConnConf):
    """An IBM DB2 connection."""

    CONN_TYPE = TRVConn.DB2


class DynamodbConnConf(DatabaseConnConf):
    """A DynamoDB connection."""

    CONN_TYPE = TRVConn.DYNAMODB


class CockroachdbConnConf(DatabaseConnConf):
    """A CockroachDB connection."""

    CONN_TYPE = TRVConn.COCKROACHDB


class ClouderaConnConf(DatabaseConnConf):
    """A Cloudera connection."""

    CONN_TYPE = TRVConn.CLOUDERA


class CustomDbConnConf(DatabaseConnConf):
    """A connection to any other database."""

    CONN_TYPE = TRVConn.CUSTOM_DB


_CONN_CONF_CLASSES: dict[TRVConn, type[ConnConf]] = {
    TRVConn.DISKVIEW: LocalFileConnConf,
    TRVConn.WORKER_FILE: WorkerFileConnConf,
    TRVConn.S3: S3ConnConf,
    TRVConn.IN_MEMORY: InMemoryConnConf,
    TRVConn.REDSHIFT: RedshiftConnConf,
    TRVConn.ATHENA: AthenaConnConf,
    TRVConn.SNOWFLAKE: SnowflakeConnConf,
    TRVConn.HIVE: HiveConnConf,
    TRVConn.POSTGRESQL: PostgresqlConnConf,
    TRVConn.MYSQL: MysqlConnConf,
    TRVConn.SQLITE: SqliteConnConf,
    TRVConn.MSSQL: MssqlConnConf,
    TRVConn.ORACLE: OracleConnConf,
    TRVConn.ELASTICSEARCH: ElasticsearchConnConf,
    TRVConn.OPENSEARCH: OpensearchConnConf,
    TRVConn.TRINO: TrinoConnConf,
    TRVConn.DREMIO: DremioConnConf,
    TRVConn.HANA: HanaConnConf,
    TRVConn.TERADATA: TeradataConnConf,
    TRVConn.DB2: Db2ConnConf,
    TRVConn.DYNAMODB: DynamodbConnConf,
    TRVConn.COCKROACHDB: CockroachdbConnConf,
    TRVConn.CLOUDERA: ClouderaConnConf,
    TRVConn.CUSTOM_DB: CustomDbConnConf,
}


class ConnConfClassFactory:
    """The record class of a connection kind."""

    @staticmethod
    def get_conn_conf_class(conn_type) -> type[ConnConf]:
        kind = TRVConn.from_value(conn_type)
        try:
            return _CONN_CONF_CLASSES[kind]
        except KeyError:
            raise ValueError(f"No connection record for connection type {kind}") from None


class ConnConfFactory:
    """Turns a stored form of a connection record back into the record."""

    @staticmethod
    def create_or_get(value):
        """A `ConnConf` from a record (returned as is), its dictionary or its JSON text; None stays None."""
        if value is None or isinstance(value, ConnConf):
            return value
        if isinstance(value, (str, bytes)):
            value = json.loads(value)
        if not isinstance(value, dict):
            raise TypeError(f"Cannot make a connection record from {type(value).__name__}")
        if "conn_type" not in value:
            raise ValueError("Connection record has no conn_type")
        cls = ConnConfClassFactory.get_conn_conf_class(value["conn_type"])
        conf = cls()
        for k, v in value.items():
            if k != "conn_type":
                setattr(conf, k, v)
        return conf


# --- engine records -----------------------------------------------------------

class EngConf:
    """The data-frame engine of an operation."""

    def __init__(self, eng_type=TRVEng.AUTO):
        self.eng_type = TRVEng.from_value(eng_type)

    def to_dict(self) -> dict:
        return {k: to_plain(v) for k, v in vars(self).items()}

    def to_json(self) -> str:
        return _dumps(self.to_dict())

    def __repr__(self):
        return f"{type(self).__name__}({self.eng_type.value})"


class SparkEngConf(EngConf):
    """The Spark engine."""

    def __init__(self):
        super().__init__(eng_type=TRVEng.SPARK)


class EngConfFactory:
    """Turns an engine name, dictionary, JSON text or record into an `EngConf`."""

    @staticmethod
    def create_or_get(value=None) -> EngConf:
        if isinstance(value, EngConf):
            return value
        if value is None:
            return EngConf()
        if isinstance(value, (str, bytes)):
            text = value.decode() if isinstance(value, bytes) else value
            value = json.loads(text) if text.lstrip().startswith("{") else {"eng_type": text}
        if not isinstance(value, dict):
            raise TypeError(f"Cannot make an engine record from {type(value).__name__}")
        eng = TRVEng.from_value(value.get("eng_type", TRVEng.AUTO))
        conf = SparkEngConf() if eng == TRVEng.SPARK else EngConf(eng)
        for k, v in value.items():
            if k != "eng_type":
                setattr(conf, k, v)
        return conf
