"""Helpers shared by the settings-store tests."""

# Imports a snippet needs before it gives up root: the interpreter lives in a
# folder other users cannot enter.
PRELOAD = (
    "import os, sys, io, abc, copy, enum, json, datetime, threading, getpass, pwd, traceback, "
    "urllib.parse, configparser, logging, logging.config, logging.handlers, tarvenacore, "
    "tarvenacore.basekinds, tarvenacore.util, tarvenacore.api_k8s\n"
)


def count_saves(store):
    """Counts the calls of store._save (the save still happens)."""
    calls = []
    original = store._save

    def counting(*change):
        calls.append(1)
        original(*change)

    store._save = counting
    return calls
