"""Connection: the read-only view of one saved data connection."""
import pytest

from tarvenacore.api_base import PostgresqlConnConf, S3ConnConf
from tarvenacore.linkkit import Connection
from tarvenacore.skyatlas import CloudRegion, DefinedConnection

REGION = CloudRegion("local", "container", "Container", "co")
HEADER = "name,conn_type,can_write,owner,uuid"


def record(key="Connections/sales/pg", conn_conf="pg", **kw):
    conf = {"pg": PostgresqlConnConf(), "s3": S3ConnConf(), None: None}[conn_conf]
    return DefinedConnection(uuid=kw.pop("uuid", "u-1"), key=key, region=REGION, conn_conf=conf, **kw)


@pytest.fixture
def sdk_log(capture_logs):
    return capture_logs("tarvena.core.sdk")


def test_fields_row_and_representation():
    view = Connection(record(owner_email="ann@corp.example"))
    assert (view.uuid, view.name, view.conn_type, view.can_write, view.owner) == \
        ("u-1", "sales/pg", "POSTGRESQL", True, "ann@corp.example")
    assert view.get_csv_header() == HEADER
    assert str(view) == "sales/pg,POSTGRESQL,True,ann@corp.example,u-1"
    assert repr(view) == "name: sales/pg\nconn_type: POSTGRESQL\ncan_write: True\nowner: ann@corp.example\nuuid: u-1"


@pytest.mark.parametrize("key, name", [
    ("Connections/pg", "pg"),
    ("Other/pg", "Other/pg"),
    ("connections/pg", "connections/pg"),
    ("Connections/", ""),
    ("", ""),
    ("Connections/Connections/pg", "Connections/pg"),
])
def test_name_drops_one_leading_folder(key, name):
    assert Connection(record(key=key)).name == name


def test_without_settings_record_and_defaults():
    view = Connection(record(key="Connections/x", conn_conf=None, can_write=False))
    assert view.conn_type == "" and view.conn_conf is None
    assert str(view) == "x,,False,?@?.?,u-1"
    assert repr(view).split("\n")[1:3] == ["conn_type: ", "can_write: False"]
    assert view.get_csv_header() == HEADER


def test_view_reads_the_record_at_every_access():
    rec = record()
    view = Connection(rec)
    assert view.conn_conf is rec.conn_conf
    rec.key = "Connections/renamed"
    rec.conn_conf = S3ConnConf()
    assert (view.name, view.conn_type) == ("renamed", "S3")


def test_comma_in_a_value_gives_the_row_and_one_warning(sdk_log):
    view = Connection(record(key="Connections/a,b"))
    assert str(view) == "a,b,POSTGRESQL,True,?@?.?,u-1"
    assert repr(view) == str(view)
    assert sdk_log.entries == [("WARNING", "Header items do not match string items for Connection. "
                                           "Will return a simpler representation.", False)]


def test_properties_are_read_only_and_text_fields_checked():
    rec = record()
    view = Connection(rec)
    with pytest.raises(AttributeError):
        view.name = "x"
    rec.owner_email = None
    rec.uuid = None
    assert (view.owner, view.uuid) == (None, None)
    rec.owner_email = 5
    with pytest.raises(TypeError, match="owner_email"):
        view.owner
    with pytest.raises(TypeError, match="owner_email"):
        str(view)
