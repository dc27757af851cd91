"""Stand-in for the worker package in the bootstrap tests: reports how it was
started as a definition file in the add-in's xrpc folder, then waits to be
stopped."""
import json
import os
import sys
import time
from importlib import metadata


def main():
    args = sys.argv[1:]
    stem = args[args.index("--xll-name") + 1]
    xrpc = os.path.join(os.environ["LOCALAPPDATA"], "ombrel", stem, "xrpc")
    os.makedirs(xrpc, exist_ok=True)
    report = {
        "functions": [],
        "argv": args,
        "cwd": os.getcwd(),
        "pid": os.getpid(),
        "prefix": sys.prefix,
        "installed": metadata.version("ombrel-road-worker"),
        "entry_found": os.path.isfile(args[0]),
    }
    partial = os.path.join(xrpc, "road_worker.partial")
    with open(partial, "w", encoding="utf-8") as out:
        json.dump(report, out)
    os.replace(partial, os.path.join(xrpc, "road_worker.json"))
    while True:
        time.sleep(60)


main()
