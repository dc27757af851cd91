import os
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

ZIP = os.environ.get("OMBREL_PYTHON_TEST_ZIP")
WINDOWS_ZIP = os.environ.get("OMBREL_PYTHON_WINDOWS_ZIP")


@unittest.skipUnless(ZIP, "OMBREL_PYTHON_TEST_ZIP names the archive the build made")
class Archive(unittest.TestCase):
    def test_the_archive_holds_files_only_with_the_entry_at_its_root(self):
        with zipfile.ZipFile(ZIP) as z:
            names = z.namelist()
            self.assertFalse([n for n in names if n.endswith("/") or z.getinfo(n).is_dir()])
        for name in ["pyproject.toml", "_build/ombrel_build.py", "ombrel/__init__.py", "ombrel/__main__.py", "worker_entry.py"]:
            self.assertIn(name, names)
        self.assertTrue([n for n in names if n.startswith("wheels/pyzmq-") and n.endswith(".whl")], names)
        self.assertFalse([n for n in names if "__pycache__" in n or n.endswith(".pyc")])

    def test_the_extracted_archive_installs_offline_into_a_clean_environment_and_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            python_dir = tmp / "python"
            with zipfile.ZipFile(ZIP) as z:
                z.extractall(python_dir)
            # A plain environment, as on a user's machine: none of the system's packages.
            venv = python_dir / "venv"
            subprocess.run([sys.executable, "-I", "-m", "venv", str(venv)], check=True)
            interpreter = venv / "bin" / "python"
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            check = [str(interpreter), "-I", "-c",
                     "import ombrel, ombrel.cli, zmq, sys; sys.stdout.write(ombrel.__file__ + '\\n' + zmq.__file__)"]
            for module in ("zmq", "ombrel"):
                absent = subprocess.run([str(interpreter), "-I", "-c", "import " + module], cwd=tmp, env=env, capture_output=True)
                self.assertNotEqual(absent.returncode, 0, module)

            # The add-in's command line: the package from its folder, its dependencies from the carried wheels only.
            install = subprocess.run(
                [str(interpreter), "-I", "-m", "pip", "install", "--no-index", "--no-cache-dir",
                 "--find-links", str(python_dir / "wheels"), "--no-build-isolation", str(python_dir)],
                cwd=python_dir, env=env, capture_output=True, text=True, timeout=300,
            )
            self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
            installed = subprocess.run(check, cwd=tmp, env=env, capture_output=True, text=True, check=True).stdout
            for path in installed.splitlines():
                self.assertTrue(Path(path).is_relative_to(venv), installed)
            # What pip built stays out of the extracted folder, so no stale copy shadows a new one.
            self.assertFalse(list(python_dir.glob("*.egg-info")) + list(python_dir.glob("build")))


@unittest.skipUnless(WINDOWS_ZIP, "OMBREL_PYTHON_WINDOWS_ZIP names the archive a user's add-in carries")
class WindowsWheels(unittest.TestCase):
    def test_pip_finds_a_carried_wheel_for_every_cpython_from_3_10_on_and_none_before(self):
        # pip's own choice among the carried wheels, offline, for Windows x64.
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            with zipfile.ZipFile(WINDOWS_ZIP) as z:
                wheels = [n for n in z.namelist() if n.startswith("wheels/")]
                z.extractall(tmp / "python", members=wheels)
            for minor in range(9, 17):
                with self.subTest(python="3.%d" % minor):
                    found = subprocess.run(
                        [sys.executable, "-m", "pip", "--isolated", "download", "--no-index",
                         "--find-links", str(tmp / "python" / "wheels"), "--no-deps", "--only-binary=:all:",
                         "--platform", "win_amd64", "--implementation", "cp", "--python-version", "3.%d" % minor,
                         "-d", str(tmp / ("3.%d" % minor)), "pyzmq"],
                        capture_output=True, text=True, timeout=120,
                    )
                    if minor < 10:
                        self.assertNotEqual(found.returncode, 0, found.stdout)
                        self.assertIn("No matching distribution found for pyzmq", found.stderr)
                    else:
                        self.assertEqual(found.returncode, 0, found.stdout + found.stderr)
                        self.assertEqual(len(list((tmp / ("3.%d" % minor)).glob("pyzmq-*.whl"))), 1)


if __name__ == "__main__":
    unittest.main()
