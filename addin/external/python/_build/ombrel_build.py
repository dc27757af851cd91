"""A build backend for the ombrel package that needs only the standard library.

It makes a pure-Python wheel of the ``ombrel`` folder, with the metadata of
pyproject.toml's [project] table (one-line values only) and the version from
``ombrel/__init__.py``. Only wheels are built; pip installs a folder through them.
"""

import base64
import hashlib
import os
import re
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "ombrel"
# Fixed time stamps make the wheel the same byte for byte on every build.
_STAMP = (2020, 1, 1, 0, 0, 0)


def _project():
    table = {}
    section = None
    with open(os.path.join(_ROOT, "pyproject.toml"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[project]" and "=" in line and not line.startswith("#"):
                key, value = (part.strip() for part in line.split("=", 1))
                table[key] = value
    def text(key):
        return table[key].strip('"') if key in table else None
    dependencies = re.findall(r'"([^"]+)"', table.get("dependencies", ""))
    with open(os.path.join(_ROOT, _PACKAGE, "__init__.py"), encoding="utf-8") as f:
        version = re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)
    return text("name"), version, text("description"), text("requires-python"), dependencies


def _metadata():
    name, version, summary, requires_python, dependencies = _project()
    lines = ["Metadata-Version: 2.1", "Name: " + name, "Version: " + version]
    if summary:
        lines.append("Summary: " + summary)
    if requires_python:
        lines.append("Requires-Python: " + requires_python)
    lines += ["Requires-Dist: " + d for d in dependencies]
    return name, version, "\n".join(lines) + "\n"


def _dist_info(name, version):
    return "%s-%s.dist-info" % (name, version)


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    name, version, metadata = _metadata()
    folder = os.path.join(metadata_directory, _dist_info(name, version))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "METADATA"), "w", encoding="utf-8", newline="\n") as f:
        f.write(metadata)
    return os.path.basename(folder)


def _package_files():
    base = os.path.join(_ROOT, _PACKAGE)
    for folder, subfolders, files in os.walk(base):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__")
        for file in sorted(files):
            if file.endswith(".py"):
                path = os.path.join(folder, file)
                yield path, os.path.relpath(path, _ROOT).replace(os.sep, "/")


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name, version, metadata = _metadata()
    info = _dist_info(name, version)
    wheel_name = "%s-%s-py3-none-any.whl" % (name, version)
    wheel = "Wheel-Version: 1.0\nGenerator: ombrel_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    records = []

    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as z:
        def add(arcname, data):
            z.writestr(zipfile.ZipInfo(arcname, _STAMP), data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            records.append("%s,sha256=%s,%d" % (arcname, digest, len(data)))

        for path, arcname in _package_files():
            with open(path, "rb") as f:
                add(arcname, f.read())
        add(info + "/METADATA", metadata.encode("utf-8"))
        add(info + "/WHEEL", wheel.encode("utf-8"))
        records.append(info + "/RECORD,,")
        z.writestr(zipfile.ZipInfo(info + "/RECORD", _STAMP), ("\n".join(records) + "\n").encode("utf-8"))
    return wheel_name
