"""``python -m ombrel <entry.py> --xll-name <stem> [--reload]``

Runs the entry script, which exports functions with ``@excel_function``,
writes their definition file into the add-in's ``xrpc`` folder and serves
them until it is stopped (a signal, or its time limit).
"""

import argparse
import logging
import logging.handlers
import os
import runpy
import signal
import sys
import time
from pathlib import Path

from . import definitions, functions
from .worker import BROKER_BACKEND, RTD_COMMANDS, Worker

log = logging.getLogger("ombrel")

LOG_FILE = "python_worker.log"
_RELOAD_CHECK = 1.0  # seconds between looks at the entry script


def _parser():
    p = argparse.ArgumentParser(prog="python -m ombrel", description="Serves Python functions to Excel.")
    p.add_argument("entry", help="the script that exports the functions")
    p.add_argument("--xll-name", required=True, help="the add-in's file name without extension")
    p.add_argument("--reload", action="store_true", help="run the entry script again when it changes")
    p.add_argument("--xrpc-dir", help="folder of the definition file (default: the add-in's xrpc folder)")
    p.add_argument("--backend", default=BROKER_BACKEND, help="broker backend to take requests from")
    p.add_argument("--rtd", default=RTD_COMMANDS, help="RTD server command socket for results")
    p.add_argument("--name", default="python-%d" % os.getpid(), help="name in log lines")
    p.add_argument("--time-limit", type=float, help="exit after this many seconds")
    p.add_argument("--gather-ms", type=float, default=0.0, help="after a first request, wait this long for more, and let results wait as long to go together")
    p.add_argument("--retry-ms", type=float, default=30000.0, help="how long to retry a result whose topic is not connected")
    p.add_argument("--log", help="log file (default: python_worker.log beside the xrpc folder)")
    p.add_argument("--verbose", action="store_true", help="log every request and delivery")
    return p


def _set_up_logging(path, name, verbose):
    handler = None
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        handler = logging.handlers.RotatingFileHandler(path, maxBytes=1 << 20, backupCount=1, encoding="utf-8")
    except OSError:
        pass
    if handler is None:
        # pythonw has no standard error; then nothing is logged.
        handler = logging.StreamHandler(sys.stderr) if sys.stderr is not None else logging.NullHandler()
    handler.setFormatter(logging.Formatter("%(asctime)s [" + name + "] %(levelname)s: %(message)s"))
    log.handlers[:] = [handler]
    log.setLevel(logging.DEBUG if verbose else logging.INFO)
    log.propagate = False


class _Entry:
    """The entry script: run once at start and, with reloading, again when it changes."""

    def __init__(self, path, xrpc_dir, reload):
        self.path = Path(path)
        self.xrpc_dir = xrpc_dir
        self.reload = reload
        self._stamp = None
        self._checked = 0.0

    def _modified(self):
        try:
            st = self.path.stat()
            return (st.st_mtime_ns, st.st_size)
        except OSError:
            return None

    def load(self):
        self._stamp = self._modified()
        folder = str(self.path.resolve().parent)
        if folder not in sys.path:
            sys.path.insert(0, folder)
        runpy.run_path(str(self.path), run_name="__ombrel_entry__")
        exported = functions.registered_functions()
        target = definitions.write_definitions(self.xrpc_dir, exported)
        log.info("%d function(s) exported; wrote %s", len(exported), target)

    def reload_if_changed(self):
        now = time.monotonic()
        if not self.reload or now - self._checked < _RELOAD_CHECK:
            return
        self._checked = now
        stamp = self._modified()
        if stamp is None or stamp == self._stamp:
            return
        log.info("%s changed; running it again", self.path)
        before = functions._snapshot()
        try:
            self.load()
        except BaseException:
            # SystemExit and KeyboardInterrupt too: a script never ends the worker.
            functions._restore(before)
            self._stamp = stamp  # not tried again until it changes once more
            log.exception("reloading %s failed; the functions loaded before stay", self.path)


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        xll_name = definitions.check_xll_name(args.xll_name)
        xrpc_dir = Path(args.xrpc_dir) if args.xrpc_dir else definitions.xrpc_directory(xll_name)
    except (ValueError, RuntimeError) as e:
        if sys.stderr is not None:
            print("ombrel: %s" % e, file=sys.stderr)
        return 2
    _set_up_logging(Path(args.log) if args.log else xrpc_dir.parent / LOG_FILE, args.name, args.verbose)
    log.info("worker %s starting for %s (entry %s)", args.name, xll_name, args.entry)

    entry = _Entry(args.entry, xrpc_dir, args.reload)
    try:
        entry.load()
    except BaseException:
        log.exception("the entry script %s could not be loaded", args.entry)
        return 1

    stopping = []

    def on_signal(signum, frame):
        stopping.append(signum)

    for name in ("SIGTERM", "SIGINT", "SIGBREAK"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), on_signal)

    deadline = time.monotonic() + args.time_limit if args.time_limit is not None else None
    worker = Worker(
        backend=args.backend,
        rtd=args.rtd,
        gather=args.gather_ms / 1000.0,
        retry_budget=args.retry_ms / 1000.0,
        on_idle=entry.reload_if_changed,
    )
    log.info("serving requests from %s, results to %s", args.backend, args.rtd)
    worker.run(lambda: bool(stopping), deadline)
    return 0
