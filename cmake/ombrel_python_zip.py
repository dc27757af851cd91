"""Zips the ombrel Python package folder and an entry script for an add-in to carry.

    python3 ombrel_python_zip.py --package <folder> --entry <script.py> --output <file.zip>
        [--wheels <table> --wheel-dir <folder> --wheel-set <set>] [--module <file>]...

The archive holds files only (no folder entries), with the package folder's
layout (pyproject.toml, _build/, ombrel/) and the entry script at its root,
each further module under its path relative to the entry script's folder;
compiled files are left out, and fixed time stamps make it the same byte for
byte on every build. The wheels of one set of the table (lines of set, file
name and SHA-256) go under wheels/, each checked against its SHA-256, so that
the package's dependencies install offline from the archive.
"""

import argparse
import hashlib
import os
import zipfile

WHEEL_FOLDER = "wheels"

STAMP = (2020, 1, 1, 0, 0, 0)


def package_files(package):
    for folder, subfolders, files in os.walk(package):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__" and not d.startswith("."))
        for name in sorted(files):
            if name.endswith((".py", ".toml")):
                path = os.path.join(folder, name)
                yield path, os.path.relpath(path, package).replace(os.sep, "/")


def wheel_files(table, folder, wanted):
    found = False
    with open(table, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#") or fields[0] != wanted:
                continue
            _, name, sha256 = fields
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as w:
                    actual = hashlib.sha256(w.read()).hexdigest()
            except OSError:
                raise SystemExit("ombrel_python_zip: %s is missing (scripts/deps.sh fetches it)" % path)
            if actual != sha256:
                raise SystemExit("ombrel_python_zip: %s has SHA-256 %s, not the pinned %s" % (path, actual, sha256))
            found = True
            yield path, WHEEL_FOLDER + "/" + name
    if not found:
        raise SystemExit("ombrel_python_zip: the table %s lists no wheel of the set %r" % (table, wanted))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--package", required=True)
    p.add_argument("--entry", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--wheels", help="table of pinned wheels")
    p.add_argument("--wheel-dir", help="folder holding the table's wheels")
    p.add_argument("--wheel-set", help="the set of the table to carry")
    p.add_argument("--module", action="append", default=[], help="a further file beside the entry script")
    args = p.parse_args()
    entries = list(package_files(args.package)) + [(args.entry, os.path.basename(args.entry))]
    beside = os.path.dirname(os.path.abspath(args.entry))
    for module in args.module:
        entries.append((module, os.path.relpath(os.path.abspath(module), beside).replace(os.sep, "/")))
    if args.wheels:
        entries += list(wheel_files(args.wheels, args.wheel_dir, args.wheel_set))
    names = [n for _, n in entries]
    if len(set(names)) != len(names):
        taken = sorted(n for n in set(names) if names.count(n) > 1)
        raise SystemExit("ombrel_python_zip: names taken twice in the archive: %s" % ", ".join(taken))
    temporary = args.output + ".tmp"
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as z:
        for path, name in entries:
            info = zipfile.ZipInfo(name, STAMP)
            # A wheel is compressed already.
            info.compress_type = zipfile.ZIP_STORED if name.endswith(".whl") else zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, "rb") as f:
                z.writestr(info, f.read())
    os.replace(temporary, args.output)


if __name__ == "__main__":
    main()
