import io
import sys

import pytest

from tarvenacore.basekinds import Err

NO_EXC = "NoneType: None\n"


def _fail(exc):
    raise exc


def test_traceback_outside_and_inside_handler():
    assert Err.get_err_traceback() == NO_EXC
    assert Err.get_ex_details(None) == "\n" + NO_EXC
    try:
        _fail(KeyError("k"))
    except KeyError as handled:
        text = Err.get_err_traceback()
        details = Err.get_ex_details(handled)
        other = Err.get_ex_details(ValueError("other"))
    assert text.startswith("Traceback (most recent call last)") and text.endswith("KeyError: 'k'\n")
    assert details == "KeyError: 'k'\n" + text
    # class and message of the argument, traceback of the exception being handled
    assert other == "ValueError: other\n" + text


def test_empty_message_keeps_separator():
    assert Err.get_ex_details(RuntimeError()) == "RuntimeError: \n" + NO_EXC


def test_fallback_text(monkeypatch):
    import traceback

    def broken():
        raise OSError("no trace")

    monkeypatch.setattr(traceback, "format_exc", broken)
    assert Err.get_err_traceback() == "Could not receive error details. no trace"
    assert Err.get_ex_details(ValueError("v")) == "Could not receive error details. no trace"


def test_print_err_forms(capsys):
    Err.print_err("x")
    out, err = capsys.readouterr()
    assert (out, err) == ("", "Error:  x\n")
    try:
        _fail(ValueError("v"))
    except ValueError as e:
        Err.print_err("x", e)
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("Error: x\nTraceback") and err.endswith("ValueError: v\n\n")
    Err.print_err("x", 1)
    assert capsys.readouterr().err == "Error: x\n" + NO_EXC + "\n"


def test_print_err_falls_back_to_stdout(monkeypatch, capsys):
    class Refusing(io.StringIO):
        def write(self, s):
            raise OSError("closed")

    monkeypatch.setattr(sys, "stderr", Refusing())
    Err.print_err("x")
    Err.print_err("y", "e")
    assert capsys.readouterr().out == "x None\ny e\n"


def test_print_warning(capsys):
    Err.print_warning("careful")
    assert capsys.readouterr() == ("", "careful\n")


@pytest.mark.parametrize("call", [
    lambda: Err.get_ex_details(), lambda: Err.print_err(), lambda: Err.print_err(1, 2, 3),
    lambda: Err.print_warning(), lambda: Err.get_err_traceback(1),
])
def test_argument_counts(call):
    with pytest.raises(TypeError):
        call()
