"""The definition file through which the add-in learns the exported functions.

It lies in the add-in's ``xrpc`` folder, ``%LOCALAPPDATA%\\ombrel\\<stem>\\xrpc``,
is named ``python_functions.json`` and is replaced whole (written under a
temporary name, then renamed), so that the add-in never reads half of it.
"""

import json
import os
import time
from pathlib import Path

__all__ = ["DEFINITIONS_FILE", "PROCESS_NAME", "definitions_document", "write_definitions", "xrpc_directory"]

DEFINITIONS_FILE = "python_functions.json"
# The process name under which the add-in starts its Python workers.
PROCESS_NAME = "python"


def _local_app_data(environ, os_name):
    # Windows: the user's local application data folder. Elsewhere the same
    # places as the add-in's own code looks: OMBREL_LOCALAPPDATA, then
    # XDG_DATA_HOME, then ~/.local/share.
    names = ("LOCALAPPDATA",) if os_name == "nt" else ("OMBREL_LOCALAPPDATA", "XDG_DATA_HOME")
    for variable in names:
        if environ.get(variable):
            return Path(environ[variable])
    if os_name != "nt" and environ.get("HOME"):
        return Path(environ["HOME"]) / ".local" / "share"
    raise RuntimeError("no local application data folder (%s is not set)" % " or ".join(names))


def check_xll_name(xll_name):
    """The add-in's file stem, which becomes one folder name: no separators,
    no drive, not "." or ".."."""
    if not xll_name or xll_name in (".", "..") or any(c in xll_name for c in '/\\:"\0'):
        raise ValueError("not an add-in file stem: %r" % xll_name)
    return xll_name


def xrpc_directory(xll_name, environ=None, os_name=None):
    environ = os.environ if environ is None else environ
    os_name = os.name if os_name is None else os_name
    return _local_app_data(environ, os_name) / "ombrel" / check_xll_name(xll_name) / "xrpc"


def definitions_document(functions):
    entries = []
    for f in functions:
        entries.append(
            {
                "config_name": f.name,
                "execution_type": "external",
                "description": f.description,
                "category": f.category,
                "process_name": PROCESS_NAME,
                "parameters": [{"name": p} for p in f.parameters],
            }
        )
    return {"functions": entries}


def write_definitions(directory, functions, attempts=20):
    """Writes the definition file into ``directory`` (created if missing) and
    returns its path."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    target = directory / DEFINITIONS_FILE
    # Not ending in ".json", so the add-in passes over it; one per process,
    # since several workers may write at the same moment.
    temporary = directory / ("%s.%d.tmp" % (DEFINITIONS_FILE, os.getpid()))
    data = json.dumps(definitions_document(functions), indent=2, ensure_ascii=False) + "\n"
    try:
        with open(temporary, "w", encoding="utf-8", newline="\n") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        for attempt in range(attempts):
            try:
                os.replace(temporary, target)
                return target
            except PermissionError:
                # Windows refuses while a reader has the file open.
                if attempt + 1 == attempts:
                    raise
                time.sleep(0.05)
    finally:
        if temporary.exists():
            temporary.unlink()
    return target
