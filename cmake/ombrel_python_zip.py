"""Zips the ombrel Python package folder and an entry script for an add-in to carry.

    python3 ombrel_python_zip.py --package <folder> --entry <script.py> --output <file.zip>

The archive holds files only (no folder entries), with the package folder's
layout (pyproject.toml, _build/, ombrel/) and the entry script at its root;
compiled files are left out, and fixed time stamps make it the same byte for
byte on every build.
"""

import argparse
import os
import zipfile

STAMP = (2020, 1, 1, 0, 0, 0)


def package_files(package):
    for folder, subfolders, files in os.walk(package):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__" and not d.startswith("."))
        for name in sorted(files):
            if name.endswith((".py", ".toml")):
                path = os.path.join(folder, name)
                yield path, os.path.relpath(path, package).replace(os.sep, "/")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--package", required=True)
    p.add_argument("--entry", required=True)
    p.add_argument("--output", required=True)
    args = p.parse_args()
    entries = list(package_files(args.package)) + [(args.entry, os.path.basename(args.entry))]
    names = [n for _, n in entries]
    if len(set(names)) != len(names):
        raise SystemExit("ombrel_python_zip: the entry script's name is taken by the package: %s" % names[-1])
    temporary = args.output + ".tmp"
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as z:
        for path, name in entries:
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, "rb") as f:
                z.writestr(info, f.read())
    os.replace(temporary, args.output)


if __name__ == "__main__":
    main()
