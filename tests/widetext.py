"""Texts made through Python 3.11's wide-character C API: a str made so is not
"ready" (its characters are held apart, as the old API held them) until the
host makes it so, and a reader of the str's storage that does not make it
ready first reads nothing."""
import ctypes
import warnings

HAS_WIDE_API = hasattr(ctypes.pythonapi, "PyUnicode_FromUnicode") and hasattr(ctypes.pythonapi, "PyUnicode_AsUnicode")


def is_ready(s):
    """The `ready` bit of a text's state (3.11 layout: after the object head,
    the length and the hash)."""
    state = ctypes.c_uint32.from_address(id(s) + 2 * ctypes.sizeof(ctypes.c_void_p) + 2 * ctypes.sizeof(ctypes.c_ssize_t))
    return bool(state.value >> 7 & 1)


def wide_text(code_points):
    """A new str, not yet ready, holding these code points as they are (one
    beyond Unicode included: the host refuses it only when it makes the text
    ready)."""
    api = ctypes.pythonapi
    api.PyUnicode_FromUnicode.restype = ctypes.py_object
    api.PyUnicode_FromUnicode.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    api.PyUnicode_AsUnicode.restype = ctypes.POINTER(ctypes.c_uint32)
    api.PyUnicode_AsUnicode.argtypes = [ctypes.py_object]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        s = api.PyUnicode_FromUnicode(None, len(code_points))
    chars = api.PyUnicode_AsUnicode(s)
    for i, c in enumerate(code_points):
        chars[i] = c
    return s


def unready(text):
    """`text` as a new str made through the wide-character API, not yet ready."""
    s = wide_text([ord(c) for c in text])
    assert not is_ready(s)
    return s
