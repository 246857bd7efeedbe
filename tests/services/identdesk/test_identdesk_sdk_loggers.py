"""A user's own DEBUG handler on any logger the AWS SDK and urllib3 write to
(a child logger such as "botocore.auth" included, whose handlers run before
the package's handlers on its parents) never receives the credentials the
package's calls sign with: records are scrubbed as they are made."""
import logging

import pytest

from tarvenacore.identdesk import UserManager
from tarvenacore.skyatlas import AWSCloudAuth

from iam_helpers import REGION, aws, moto_url  # noqa: F401  (fixtures)

SESSION_TOKEN = "IQoJb3JpZ2luX2VjEFsaCXVzLWVhc3QtMSJHMEUCIQDmQ" + "x" * 40
SDK_LOGGER_ROOTS = ("botocore", "boto3", "urllib3", "s3transfer")


class Keep(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.texts = []

    def emit(self, record):
        self.texts.append(self.format(record) + "".join(map(str, getattr(record, "args", ()) or ())))


def sdk_loggers():
    """Every logger of the SDK and of urllib3 the process knows (made as their modules load and call)."""
    names = [n for n in logging.root.manager.loggerDict
             if n.split(".")[0] in SDK_LOGGER_ROOTS]
    return sorted(set(names) | {"botocore.auth", "botocore.endpoint", "urllib3.connectionpool"})


@pytest.fixture
def user_handlers():
    """A user's handler at DEBUG on each SDK logger (its level set to DEBUG)."""
    kept = {}
    levels = {}

    def attach():
        for name in sdk_loggers():
            if name in kept:
                continue
            logger = logging.getLogger(name)
            levels[name] = logger.level
            logger.setLevel(logging.DEBUG)
            kept[name] = Keep()
            logger.addHandler(kept[name])
        return kept

    yield attach
    for name, handler in kept.items():
        logging.getLogger(name).removeHandler(handler)
        logging.getLogger(name).setLevel(levels[name])


class UserRecord(logging.LogRecord):
    """A user's own record class, put in as the factory after the package loaded."""


@pytest.fixture(params=["package's factory", "user's record class after it"])
def record_factory(request):
    found = logging.getLogRecordFactory()
    if request.param != "package's factory":
        logging.setLogRecordFactory(UserRecord)
    yield
    if logging.getLogRecordFactory() is UserRecord:
        logging.setLogRecordFactory(found)
    import tarvenacore
    if getattr(tarvenacore, "_found_record_factory", None) is UserRecord:
        tarvenacore._found_record_factory = logging.LogRecord


def test_no_sdk_logger_handler_sees_the_signing_credentials(aws, user_handlers, record_factory):
    plain = aws.user_auth("ann")
    auth = AWSCloudAuth(aws_access_key_id=plain.aws_access_key_id, aws_secret_access_key=plain.aws_secret_access_key,
                        aws_session_token=SESSION_TOKEN)
    UserManager().who_am_i(REGION, plain)  # the SDK's loggers exist now
    handlers = user_handlers()
    user, result = UserManager().who_am_i(REGION, auth)
    assert result.success and user.username == "ann"
    # a new user's key made with these credentials
    made, result = UserManager().create_user_auth(REGION, auth, "ann")
    assert result.success
    handlers = user_handlers()
    seen = "\n".join(t for h in handlers.values() for t in h.texts)
    assert handlers["botocore.auth"].texts and handlers["botocore.endpoint"].texts  # they did write at debug
    for secret in (auth.aws_access_key_id, auth.aws_secret_access_key, SESSION_TOKEN, made.aws_secret_access_key):
        assert secret not in seen


class KeepWithField(Keep):
    """A user's handler whose format shows a field of the record's own, `tok`."""

    def __init__(self):
        super().__init__()
        self.setFormatter(logging.Formatter("%(message)s %(tok)s"))
        self.records = []

    def emit(self, record):
        self.records.append(record)
        super().emit(record)


NOTHING_SECRET = ["eu-west-1", 3]


def from_a_dictionary(relay):
    relay.handle(logging.makeLogRecord({"name": relay.name, "levelno": logging.DEBUG, "levelname": "DEBUG",
                                        "msg": "child saw %s", "args": (SESSION_TOKEN,), "tok": SESSION_TOKEN}))


def with_too_few_arguments(relay):
    relay.debug("child saw %s and %s", SESSION_TOKEN)


def with_extra_fields(relay):
    relay.debug("child saw a token", extra={"tok": SESSION_TOKEN})
    logging.LoggerAdapter(relay, {"tok": {"session": SESSION_TOKEN}}).debug("child saw its settings")
    relay.debug("child saw nothing secret", extra={"tok": NOTHING_SECRET})


def with_a_factory_of_its_own(relay):
    found = logging.getLogRecordFactory()
    logging.setLogRecordFactory(lambda *a, **kw: logging.LogRecord(*a, **kw))  # a user's, handing nothing on
    try:
        relay.debug("child saw %s", SESSION_TOKEN, extra={"tok": "-"})
    finally:
        logging.setLogRecordFactory(found)


class OwnRecords(logging.Logger):
    """A user's logger kind that makes its records itself."""

    def makeRecord(self, name, level, fn, lno, msg, args, exc_info, func=None, extra=None, sinfo=None):
        record = logging.LogRecord(name, level, fn, lno, msg, args, exc_info, func, sinfo)
        record.__dict__.update(extra or {})
        return record


def from_a_logger_of_its_own_kind(relay):
    own = OwnRecords(relay.name + ".own", logging.DEBUG)
    own.handlers, own.propagate = relay.handlers, False
    own.debug("child saw %s", SESSION_TOKEN, extra={"tok": SESSION_TOKEN})


def with_an_exception_holding_it(relay):
    try:
        raise ValueError("refused", SESSION_TOKEN)
    except ValueError:
        relay.exception("child failed", extra={"tok": "-"})


def with_arguments_shown_in_part_or_not_at_all(relay):
    relay.debug("child saw %.4s", SESSION_TOKEN, extra={"tok": "-"})
    relay.debug("child saw %(region)s", {"region": "eu-west-1", "token": SESSION_TOKEN}, extra={"tok": "-"})


def with_arguments_filled_after(relay):
    """Arguments their owner goes on filling after logging them (a request being signed): a handler that keeps
    the record and formats it later reads them as they are then."""
    request = {"url": "/", "context": {}}
    relay.debug("child sends %s", request, extra={"tok": "-"})
    relay.debug("child sends %(url)s %(context)s", request, extra={"tok": "-"})
    relay.debug("child sends %s", [request["context"]], extra={"tok": "-"})
    request["context"]["signing_access_key"] = SESSION_TOKEN


@pytest.mark.parametrize("log", [from_a_dictionary, with_too_few_arguments, with_extra_fields,
                                 with_a_factory_of_its_own, from_a_logger_of_its_own_kind, with_an_exception_holding_it,
                                 with_arguments_shown_in_part_or_not_at_all, with_arguments_filled_after])
def test_a_record_logged_meanwhile_is_scrubbed(aws, log, capsys):
    """A record made while the call is in progress: one made by
    logging.makeLogRecord (a record received from another process) is filled
    after the factory made it, so are the fields a caller passes through
    `extra`, and one whose message cannot be formatted is shown with its
    arguments by logging's own error report on stderr."""
    plain = aws.user_auth("ann")
    auth = AWSCloudAuth(aws_access_key_id=plain.aws_access_key_id, aws_secret_access_key=plain.aws_secret_access_key,
                        aws_session_token=SESSION_TOKEN)
    relay, relayed = logging.getLogger("relay.from.child"), KeepWithField()
    printing = logging.StreamHandler()  # reports a record it cannot format on stderr
    relay.addHandler(printing)
    if log is not with_too_few_arguments:
        relay.addHandler(relayed)
    relay.setLevel(logging.DEBUG)
    relay.propagate = False  # the test run's own capture raises on a record it cannot format

    class Relaying(logging.Handler):
        def emit(self, record):
            log(relay)

    signer = logging.getLogger("botocore.auth")
    level = signer.level
    signer.setLevel(logging.DEBUG)
    signer.addHandler(Relaying())
    try:
        assert UserManager().who_am_i(REGION, auth)[1].success
    finally:
        signer.handlers = [h for h in signer.handlers if not isinstance(h, Relaying)]
        signer.setLevel(level)
        relay.removeHandler(relayed)
        relay.removeHandler(printing)
        relay.propagate = True
    printed = capsys.readouterr().err
    if log is not with_too_few_arguments:
        assert relayed.texts and all(SESSION_TOKEN not in t for t in relayed.texts)
        # nor does any field of the record (a handler rendering the exception itself reads its arguments)
        assert all(SESSION_TOKEN not in repr(vars(r)) for r in relayed.records)
        if log is with_arguments_shown_in_part_or_not_at_all:  # shown as they were
            assert set(relayed.texts) == {f"child saw {SESSION_TOKEN[:4]} -", "child saw eu-west-1 -"}
        if log is with_an_exception_holding_it:
            assert "Traceback (most recent call last)" in relayed.texts[-1]
            assert "ValueError: ('refused', '" in relayed.texts[-1]
        if log is with_extra_fields:
            assert relayed.records[-1].tok is NOTHING_SECRET  # a field holding no secret is left as it is
        if log is with_arguments_filled_after:  # shown later as they were when logged
            assert {r.getMessage() for r in relayed.records} == {"child sends {'url': '/', 'context': {}}",
                                                                 "child sends / {}", "child sends [{}]"}
    else:
        assert "Logging error" in printed
    assert SESSION_TOKEN not in printed
