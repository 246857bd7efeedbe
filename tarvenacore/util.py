"""Small helpers used across the package: platform tests, JSON loading, a list
type, a stopwatch, date parsing, object-key and path text, code analysis of
custom code and snippets, SQL preparation, module names, versions, opening a
browser, and the two exception kinds `SSOError` and `UnauthorizedError`.

Loading this module imports only light standard modules; python-dateutil,
webbrowser and ctypes are imported inside the operations that use them. It
creates no file or folder.

Snippet and custom-code functions declare their needs with two decorators of
this module, read from the syntax tree by `CodeMetaUtil` and harmless when the
code runs::

    from tarvenacore.util import supported_engines, worker_required

    @worker_required
    @supported_engines("PANDAS", "DASK")
    def my_snippet(df, n=3):
        ...
"""
from __future__ import annotations

import ast
import datetime as _dt
import json
import keyword
import math
import numbers
import os
import re
import sys
import time

from tarvenacore.exceptions import SSOError, UnauthorizedError

__all__ = [
    "OSHelper", "JsonLoader", "TrvList", "TRVTimer", "TRVDateUtil", "ObjectMetaTextUtil",
    "CodeMetaUtil", "SQLUtil", "CoreTextUtil", "FilePathUtil", "PythonModuleNameValidator",
    "VersionUtil", "BrowserHelper", "SSOError", "UnauthorizedError",
    "worker_required", "supported_engines",
]


def _text_arg(name: str, value, allow_none: bool = False):
    """Return `value` when it is text (or None where allowed), else raise TypeError."""
    if value is None and allow_none:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{name} must be text, got {type(value).__name__}")
    return value


class OSHelper:
    """Tests of the platform the interpreter runs on."""

    @staticmethod
    def is_windows() -> bool:
        return sys.platform == "win32"

    @staticmethod
    def is_mac() -> bool:
        return sys.platform == "darwin"

    @staticmethod
    def is_linux() -> bool:
        return sys.platform.startswith("linux")

    @staticmethod
    def make_windows_file_hidden(path) -> bool:
        """Set the hidden attribute of an existing file or folder on Windows.

        Returns True when the attribute was set; on other platforms nothing is
        done and the result is False. A failure of the system call raises OSError.
        """
        path = os.fspath(path)
        if not OSHelper.is_windows():
            return False
        import ctypes  # only on Windows

        file_attribute_hidden = 0x02
        kernel32 = ctypes.windll.kernel32  # type: ignore[attr-defined]
        attrs = kernel32.GetFileAttributesW(path)
        if attrs == 0xFFFFFFFF:  # INVALID_FILE_ATTRIBUTES
            raise ctypes.WinError()  # type: ignore[attr-defined]
        if not kernel32.SetFileAttributesW(path, attrs | file_attribute_hidden):
            raise ctypes.WinError()  # type: ignore[attr-defined]
        return True


class JsonLoader:
    """Turns what a user passes as a configuration into a dictionary."""

    @staticmethod
    def load_json(value) -> dict:
        """Return the dictionary that `value` gives.

        - a dictionary is returned as it is (the same object, not a copy);
        - text whose first non-blank character is "{" or "[" is read as JSON text,
          and so is text that is a JSON number, quoted text, true, false or null
          (blanks and a byte-order mark before it are allowed);
        - any other text, or a path object, names a JSON file, read as UTF-8
          (a byte-order mark is allowed); a leading "~" means the home folder
          ("~name" is the home folder followed by name, never another user's).

        The JSON value must be an object. Anything else raises: TypeError for a
        value of another type, FileNotFoundError for a path that names no
        file, ValueError for malformed JSON or JSON that is not an object.
        Error texts never repeat JSON text, which may hold credentials.
        """
        if isinstance(value, dict):
            return value
        if isinstance(value, str):
            text = value.strip()
            if text.startswith("\ufeff"):  # a byte-order mark, as a file may begin with one
                text = text[1:].lstrip()
            if text.startswith(("{", "[")):
                try:
                    loaded = json.loads(text)
                except json.JSONDecodeError as exc:
                    raise ValueError(f"Malformed JSON text: {exc.msg} at line {exc.lineno} "
                                     f"column {exc.colno}") from None
                return JsonLoader._require_object(loaded, "JSON text")
            try:
                # a number, a quoted text, true, false or null: JSON, not a file name
                loaded = json.loads(text)
            except ValueError:
                pass
            else:
                return JsonLoader._require_object(loaded, "JSON text")
            path = text
        elif isinstance(value, os.PathLike):
            path = os.fspath(value)
            if not isinstance(path, str):
                raise TypeError("A JSON file path must be text, not bytes")
        else:
            raise TypeError("Expected a dict, JSON text or the path of a JSON file, got "
                            f"{type(value).__name__}")
        if not path:
            raise ValueError("Expected a dict, JSON text or the path of a JSON file, got empty text")
        from tarvenacore.basekinds import _expand_home, _read_text_file

        path = _expand_home(path)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"Not JSON text and no JSON file found at: {path}")
        # the package's reader: a pipe swapped in after the check is refused, never waited on
        text = _read_text_file(path, "utf-8-sig")
        try:
            loaded = json.loads(text)
        except json.JSONDecodeError as exc:
            raise ValueError(f"Malformed JSON in file {path}: {exc.msg} at line "
                             f"{exc.lineno} column {exc.colno}") from None
        return JsonLoader._require_object(loaded, f"JSON file {path}")

    @staticmethod
    def _require_object(loaded, source: str) -> dict:
        if not isinstance(loaded, dict):
            raise _NotAJsonObject(f"{source} holds a JSON {type(loaded).__name__}, "
                                  "expected a JSON object", type(loaded).__name__)
        return loaded


class _NotAJsonObject(ValueError):
    """JSON that holds another value than an object.

    Callers that refuse such a configuration in words of their own catch this
    class; `json_type` is the type name of the value the JSON holds.
    """

    def __init__(self, message: str, json_type: str):
        super().__init__(message)
        self.json_type = json_type


class TrvList(list):
    """A list that can be marked read-only.

    Built empty with no arguments (or from an iterable). While `read_only` is
    true every operation that would change the list in place raises TypeError;
    reading, iterating and copying stay allowed. A shallow copy (`copy()`,
    `copy.copy`) is a new, writable `TrvList` with the same elements in the
    same order; `copy.deepcopy` gives a writable list of deep copies.
    """

    def __init__(self, iterable=()):
        super().__init__(iterable)
        self.read_only = False

    def _check_writable(self):
        if getattr(self, "read_only", False):
            raise TypeError("This TrvList is read-only; make a copy to change it "
                            "(copy.copy(the_list) or list(the_list))")

    def __copy__(self):
        return TrvList(self)

    def copy(self):
        return TrvList(self)

    def __deepcopy__(self, memo):
        import copy as _copy

        new = TrvList()
        memo[id(self)] = new
        new.extend(_copy.deepcopy(item, memo) for item in self)
        return new

    def __reduce_ex__(self, protocol):
        return (_rebuild_trv_list, (list(self), bool(getattr(self, "read_only", False))))


def _mutator(name):
    base = getattr(list, name)

    def method(self, *args, **kwargs):
        self._check_writable()
        return base(self, *args, **kwargs)

    method.__name__ = name
    method.__qualname__ = f"TrvList.{name}"
    method.__doc__ = base.__doc__
    return method


for _name in ("append", "extend", "insert", "remove", "pop", "clear", "sort", "reverse",
              "__setitem__", "__delitem__", "__iadd__", "__imul__"):
    setattr(TrvList, _name, _mutator(_name))
del _name


def _rebuild_trv_list(items, read_only):
    new = TrvList(items)
    new.read_only = read_only
    return new


class TRVTimer:
    """A stopwatch on the monotonic clock, started when it is made."""

    def __init__(self):
        self._start = time.perf_counter()

    def start(self) -> None:
        """Restart the measurement."""
        self._start = time.perf_counter()

    def seconds_passed(self) -> float:
        """Seconds since the last start, rounded to the millisecond."""
        return round(time.perf_counter() - self._start, 3)


class TRVDateUtil:
    """Date parsing for stored values."""

    @staticmethod
    def parse(value):
        """Return the date-time a stored value stands for, or None.

        - a date-time is returned unchanged; a date becomes midnight of that day;
        - a real number (not a truth value) is POSIX time, seconds since
          1970-01-01 UTC, and gives the local date-time without time zone
          (`datetime.fromtimestamp`), as the worksheet JSON stores it;
        - text is read as ISO 8601 (python-dateutil's `isoparse`); a time zone
          in the text is kept in the result.
        Anything else, and a value that cannot be read, gives None.
        """
        if isinstance(value, _dt.datetime):
            return value
        if isinstance(value, _dt.date):
            return _dt.datetime(value.year, value.month, value.day)
        if isinstance(value, bool):
            return None
        if isinstance(value, numbers.Real):
            try:
                seconds = float(value)
                if not math.isfinite(seconds):
                    return None
                return _dt.datetime.fromtimestamp(seconds)
            except (OverflowError, OSError, ValueError):
                return None
        if isinstance(value, str):
            text = value.strip()
            if not text:
                return None
            from dateutil import parser as _parser

            try:
                return _parser.isoparse(text)
            except (ValueError, OverflowError):
                return None
        return None


def _extension_of(path) -> str | None:
    """Extension of the last component of `path`, leading dot included, or None.

    The last component is what follows the last "/" (or, on Windows, "\\"). It
    has an extension when it holds a "." after its first character and at
    least one character follows that "."; ".bashrc", "name." and "a/b/" have
    none. Letter case is kept as written.
    """
    path = os.fspath(path)
    if not isinstance(path, str):
        raise TypeError("path must be text")
    name = path.rsplit("/", 1)[-1]
    if OSHelper.is_windows():
        name = name.rsplit("\\", 1)[-1]
    dot = name.rfind(".")
    if dot <= 0 or dot == len(name) - 1:
        return None
    return name[dot:]


class FilePathUtil:
    """Path tests."""

    @staticmethod
    def has_extension(path) -> bool:
        """Whether the path's file name has an extension (rule of `ObjectMetaTextUtil.get_extension`)."""
        return _extension_of(path) is not None


class ObjectMetaTextUtil:
    """Text rules for object keys, file paths and AWS resource names."""

    @staticmethod
    def split_to_prefix_and_name(key: str) -> tuple[str, str]:
        """Split an object key into (prefix, name), with prefix + name == key.

        The name is the key's last "/"-separated segment and the prefix all
        that stands before it, closing "/" included: "a/b/c.csv" gives
        ("a/b/", "c.csv"), "c.csv" gives ("", "c.csv"). A key ending in "/"
        names a folder; the folder is the name and keeps its "/": "a/b/" gives
        ("a/", "b/") and "b/" gives ("", "b/"). The empty key gives ("", "").
        """
        _text_arg("key", key)
        body = key[:-1] if key.endswith("/") else key
        cut = body.rfind("/") + 1
        return key[:cut], key[cut:]

    @staticmethod
    def get_extension(path) -> str | None:
        """The extension of the path's file name with its leading dot (".csv"), or None.

        Letter case is not folded: "A.CSV" gives ".CSV". See `_extension_of`
        for what counts as an extension.
        """
        return _extension_of(path)

    @staticmethod
    def _split_arn(arn):
        if not isinstance(arn, str):
            return None
        parts = arn.split(":", 5)
        if len(parts) != 6 or parts[0] != "arn":
            return None
        return parts

    @staticmethod
    def get_profile_name_from_arn(arn) -> str | None:
        """Name of an IAM instance profile from its ARN, or None.

        "arn:aws:iam::123456789012:instance-profile/some/path/Name" gives "Name".
        A text that is no instance-profile ARN gives None.
        """
        parts = ObjectMetaTextUtil._split_arn(arn)
        if parts is None or parts[2] != "iam":
            return None
        resource = parts[5]
        if not resource.startswith("instance-profile/"):
            return None
        name = resource.rsplit("/", 1)[-1]
        return name or None

    @staticmethod
    def convert_s3_arn_to_s3_uri(arn) -> str | None:
        """The S3 URI that an S3 ARN names, or None for any other value.

        "arn:aws:s3:::bucket/path/*" gives "s3://bucket/path/": a trailing
        wildcard "*" (as policies write it) is dropped; "arn:aws:s3:::bucket"
        gives "s3://bucket". Any partition ("aws", "aws-cn", ...) is accepted.
        """
        parts = ObjectMetaTextUtil._split_arn(arn)
        if parts is None or parts[2] != "s3" or parts[3] or parts[4]:
            return None
        resource = parts[5]
        if resource.endswith("*"):
            resource = resource[:-1]
        if not resource or resource.startswith("/"):
            return None
        return "s3://" + resource


class CoreTextUtil:
    """Plain text helpers."""

    @staticmethod
    def get_last_index_of(text, search) -> int | None:
        """Position (from 0) of the last occurrence of `search` in `text`, or None when absent."""
        _text_arg("text", text)
        _text_arg("search", search)
        index = text.rfind(search)
        return None if index < 0 else index


def worker_required(func=None):
    """Mark a snippet or custom-code function as needing a worker.

    Usable as ``@worker_required`` or ``@worker_required()``; it returns the
    function unchanged. `CodeMetaUtil` reads the mark from the syntax tree.
    """
    if func is None:
        return lambda f: f
    return func


def supported_engines(*engines):
    """Declare the data-frame engines a snippet function supports.

    ``@supported_engines("PANDAS", "DASK")`` (texts, any letter case, or
    ``TRVEng`` members); it returns the function unchanged. `CodeMetaUtil`
    reads the declaration from the syntax tree.
    """
    return lambda f: f


class CodeMetaUtil:
    """Static analysis of custom code and snippet texts.

    The "last function" of a code text is the last function defined with
    `def` at the top level of the module. A function needs a worker when it is
    decorated with `worker_required`; it declares its engines with
    `supported_engines(...)`. Decorators are recognised by name, plain
    (``@worker_required``), called (``@worker_required()``) or reached
    through a module (``@util.worker_required``).
    """

    @staticmethod
    def _parse(code) -> ast.Module:
        _text_arg("code", code)
        return ast.parse(code)

    @staticmethod
    def _top_level_functions(tree) -> list[ast.FunctionDef]:
        if not isinstance(tree, ast.Module):
            raise TypeError(f"tree must be a parsed module (ast.Module), got {type(tree).__name__}")
        return [node for node in tree.body if isinstance(node, ast.FunctionDef)]

    @staticmethod
    def _find_function(tree, function_name) -> ast.FunctionDef | None:
        _text_arg("function_name", function_name)
        found = None
        for node in CodeMetaUtil._top_level_functions(tree):
            if node.name == function_name:
                found = node  # a later definition replaces an earlier one, as at run time
        return found

    @staticmethod
    def _decorators(func: ast.FunctionDef, name: str) -> list[ast.expr]:
        """The decorators of `func` named `name`, as they are written."""
        out = []
        for deco in func.decorator_list:
            target = deco.func if isinstance(deco, ast.Call) else deco
            if isinstance(target, ast.Name) and target.id == name:
                out.append(deco)
            elif isinstance(target, ast.Attribute) and target.attr == name:
                out.append(deco)
        return out

    @staticmethod
    def get_last_function(code) -> ast.FunctionDef:
        """The syntax-tree node of the last top-level function of `code`.

        Its `name` is the function's name and `args.args[i].arg` the name of
        its i-th positional parameter. Raises SyntaxError for code that does
        not parse and ValueError for code that defines no function.
        """
        functions = CodeMetaUtil._top_level_functions(CodeMetaUtil._parse(code))
        if not functions:
            raise ValueError("The code defines no function")
        return functions[-1]

    @staticmethod
    def get_last_function_name(code) -> str | None:
        """Name of the last top-level function of `code`, or None when it defines none.

        Raises SyntaxError for code that does not parse.
        """
        functions = CodeMetaUtil._top_level_functions(CodeMetaUtil._parse(code))
        return functions[-1].name if functions else None

    @staticmethod
    def is_worker_required(code, function_name) -> bool:
        """Whether `function_name` of `code` needs a worker (see the class notes)."""
        return CodeMetaUtil.is_worker_required_parsed(CodeMetaUtil._parse(code), function_name)

    @staticmethod
    def is_worker_required_parsed(tree, function_name) -> bool:
        """Same as `is_worker_required` on an already parsed module.

        A function that the tree does not define needs no worker.
        """
        func = CodeMetaUtil._find_function(tree, function_name)
        return bool(func is not None and CodeMetaUtil._decorators(func, "worker_required"))

    @staticmethod
    def get_supported_engines_parsed(tree, function_name):
        """The engines (`TRVEng` members) that `function_name` declares, or None.

        None when the function is not defined or declares nothing. Each
        argument of `supported_engines(...)` is a text (any letter case) or a
        reference such as ``TRVEng.DASK``; an engine name that `TRVEng` does not
        know raises its ValueError, any other argument form raises ValueError.
        Duplicates are dropped, declaration order is kept.
        """
        func = CodeMetaUtil._find_function(tree, function_name)
        if func is None:
            return None
        decos = CodeMetaUtil._decorators(func, "supported_engines")
        if not decos:
            return None
        from tarvenacore.basekinds import TRVEng

        engines = []
        for deco in decos:
            if not isinstance(deco, ast.Call):
                raise ValueError(f"{function_name}: supported_engines must be called with "
                                 "engine names, e.g. @supported_engines(\"PANDAS\")")
            for arg in deco.args:
                if isinstance(arg, ast.Constant) and isinstance(arg.value, str):
                    text = arg.value
                elif isinstance(arg, ast.Attribute):
                    text = arg.attr
                else:
                    raise ValueError(f"{function_name}: supported_engines takes engine names "
                                     "as texts or TRVEng members")
                engine = TRVEng.from_value(text)
                if engine not in engines:
                    engines.append(engine)
        return engines


class SQLUtil:
    """Preparation of the SQL text of an SQL step."""

    #: Name under which `SQLHelper.run_sql` offers the step's frame to the query.
    FRAME_VARIABLE = "table__4__sql"

    @staticmethod
    def quote_identifier(name: str) -> str:
        return '"' + name.replace('"', '""') + '"'

    @staticmethod
    def prepare_sql_table_name(sql, table_name) -> str:
        """Make `table_name` in the user's SQL stand for the step's frame.

        The SQL is left as the user wrote it and a common table expression
        naming `table_name` as the frame is put in front of it:
        ``WITH "<table_name>" AS (SELECT * FROM table__4__sql) <sql>``. When
        the SQL itself starts with WITH (or WITH RECURSIVE), the expression is
        added as the first one of that clause. So the name works wherever SQL
        allows a table name (quoted or not, qualified column references
        included), columns that share the name are not touched, and the engine
        matches the name without regard to letter case. A table name equal to
        the frame variable's name needs nothing and leaves the SQL unchanged.
        """
        _text_arg("sql", sql)
        table_name = str(table_name)
        if not table_name or table_name.lower() == SQLUtil.FRAME_VARIABLE:
            return sql
        cte = f"{SQLUtil.quote_identifier(table_name)} AS (SELECT * FROM {SQLUtil.FRAME_VARIABLE})"
        start = SQLUtil._skip_blanks_and_comments(sql, 0)
        match = re.match(r"with(\s+recursive)?\b", sql[start:], re.IGNORECASE)
        if match:
            head = sql[:start + match.end()]
            return f"{head} {cte},{sql[start + match.end():]}"
        return f"WITH {cte}\n{sql}"

    @staticmethod
    def _skip_blanks_and_comments(sql: str, pos: int) -> int:
        while pos < len(sql):
            if sql[pos].isspace():
                pos += 1
            elif sql.startswith("--", pos):
                end = sql.find("\n", pos)
                pos = len(sql) if end < 0 else end + 1
            elif sql.startswith("/*", pos):
                end = sql.find("*/", pos + 2)
                pos = len(sql) if end < 0 else end + 2
            else:
                break
        return pos


class PythonModuleNameValidator:
    """Names usable as Python module names in generated code."""

    @staticmethod
    def get_clean_module_name(name, default_name: str = "Sheet") -> str:
        """A valid, non-keyword ASCII identifier made from `name`.

        Accented letters lose their accents ("Ü" becomes "U"); then every run
        of characters other than ASCII letters, digits and "_" becomes one "_", and "_" at both ends is dropped. An empty result
        (None, empty or only symbols) gives `default_name`; a result starting
        with a digit gets `default_name` and "_" in front; a Python keyword or
        the name of a standard-library module gets "_" appended.
        `default_name` must itself be a valid identifier (ValueError otherwise).
        """
        _text_arg("name", name, allow_none=True)
        _text_arg("default_name", default_name)
        if not (default_name.isidentifier() and default_name.isascii()
                and not keyword.iskeyword(default_name)):
            raise ValueError(f"default_name must be a valid identifier, got {default_name!r}")
        import unicodedata

        ascii_name = unicodedata.normalize("NFKD", name or "").encode("ascii", "ignore").decode()
        clean = re.sub(r"[^A-Za-z0-9_]+", "_", ascii_name).strip("_")
        if not clean:
            clean = default_name
        elif clean[0].isdigit():
            clean = f"{default_name}_{clean}"
        if keyword.iskeyword(clean) or keyword.issoftkeyword(clean) \
                or clean in sys.stdlib_module_names:
            clean += "_"
        return clean


class VersionUtil:
    """Version texts."""

    _VERSION = re.compile(r"^[vV]?(\d+)\.(\d+)(?:\.(\d+))?(?:[-+._]?[0-9A-Za-z][0-9A-Za-z.+_-]*)?$")

    @staticmethod
    def parse_version(text) -> tuple[int, int, int]:
        """(major, minor, micro) of a version text, as integers.

        Accepted: an optional "v", then major.minor or major.minor.micro
        (micro 0 when absent), optionally followed by a pre-release or build
        suffix, which is ignored: "24.3.1", "v24.3", "24.3.1-preview",
        "24.3.1rc1". Anything else (such as "latest") raises ValueError.
        """
        _text_arg("text", text)
        match = VersionUtil._VERSION.match(text.strip())
        if not match:
            raise ValueError(f"Not a version: {text!r}")
        major, minor, micro = match.groups()
        return int(major), int(minor), int(micro or 0)


class BrowserHelper:
    """Showing web addresses to the user."""

    @staticmethod
    def smart_open(url) -> bool:
        """Open an http(s) address in the user's web browser.

        An address without a scheme is taken as http. Other schemes (file:,
        javascript:, ...) are refused with ValueError. Returns whether a
        browser was started; when none can be, a line on the standard error
        stream says so (without the address's query, which may hold a token).
        """
        from urllib.parse import urlsplit

        _text_arg("url", url)
        url = url.strip()
        if "://" not in url:
            url = "http://" + url
        parts = urlsplit(url)
        if parts.scheme.lower() not in ("http", "https") or not parts.netloc:
            raise ValueError(f"Only http and https addresses can be opened, got scheme "
                             f"{parts.scheme!r}")
        import webbrowser

        try:
            opened = webbrowser.open(url, new=2)
        except webbrowser.Error:
            opened = False
        if not opened:
            shown = f"{parts.scheme}://{parts.netloc}{parts.path}"
            print(f"Could not open a web browser; open {shown} yourself "
                  "(the full address is returned by the call that opened it).", file=sys.stderr)
        return bool(opened)
