import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

ENTRY = """
from ombrel import excel_function

@excel_function(name={name!r})
def f(x):
    return x
"""


class CommandLine(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.entry = self.folder / "main.py"
        self.xrpc = self.folder / "xrpc"
        self.log = self.folder / "worker.log"

    def start(self, *extra):
        args = [sys.executable, "-m", "ombrel", "main.py", "--xll-name", "book", "--xrpc-dir", str(self.xrpc),
                "--log", str(self.log), "--backend", "tcp://127.0.0.1:9", "--time-limit", "120", *extra]
        process = subprocess.Popen(args, cwd=self.folder)
        self.addCleanup(process.kill)
        return process

    def exported(self):
        try:
            return [f["config_name"] for f in json.loads((self.xrpc / "python_functions.json").read_text("utf-8"))["functions"]]
        except (OSError, ValueError):
            return None

    def wait_for(self, condition, limit=20.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.05)
        return False

    def log_text(self):
        return self.log.read_text("utf-8") if self.log.exists() else ""

    def test_reload_runs_a_changed_entry_script_again_and_keeps_the_last_good_one(self):
        self.entry.write_text(ENTRY.format(name="py.First"), "utf-8")
        process = self.start("--reload")
        self.assertTrue(self.wait_for(lambda: self.exported() == ["py.First"]), self.log_text())

        self.entry.write_text(ENTRY.format(name="py.Second") + "\n# changed\n", "utf-8")
        # Functions loaded before stay served; the new one joins them.
        self.assertTrue(self.wait_for(lambda: self.exported() == ["py.First", "py.Second"]), self.log_text())

        self.entry.write_text("this is not python\n", "utf-8")
        self.assertTrue(self.wait_for(lambda: "reloading main.py failed" in self.log_text()), self.log_text())
        self.assertEqual(self.exported(), ["py.First", "py.Second"])

        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(30), 0)

    def test_a_reload_that_raises_beyond_exception_keeps_the_worker_and_its_functions(self):
        self.entry.write_text(ENTRY.format(name="py.First"), "utf-8")
        process = self.start("--reload")
        self.assertTrue(self.wait_for(lambda: self.exported() == ["py.First"]), self.log_text())
        for n, ending in enumerate(["raise SystemExit(3)", "raise KeyboardInterrupt"]):
            with self.subTest(ending=ending):
                # It exports a function before it raises: that one is dropped again.
                self.entry.write_text(ENTRY.format(name="py.Half") + "\n" + ending + "\n", "utf-8")
                self.assertTrue(self.wait_for(lambda: self.log_text().count("reloading main.py failed") == n + 1),
                                self.log_text())
                self.assertIsNone(process.poll())
        self.entry.write_text(ENTRY.format(name="py.Second"), "utf-8")
        self.assertTrue(self.wait_for(lambda: self.exported() == ["py.First", "py.Second"]), self.log_text())
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(30), 0)

    def test_without_reload_a_changed_script_is_not_run_again(self):
        self.entry.write_text(ENTRY.format(name="py.First"), "utf-8")
        process = self.start()
        self.assertTrue(self.wait_for(lambda: self.exported() == ["py.First"]), self.log_text())
        self.entry.write_text(ENTRY.format(name="py.Second") + "\n# changed\n", "utf-8")
        time.sleep(2.5)
        self.assertEqual(self.exported(), ["py.First"])
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(30), 0)

    def test_an_entry_script_that_fails_ends_the_worker_with_its_traceback_logged(self):
        self.entry.write_text("raise RuntimeError('broken entry')\n", "utf-8")
        self.assertEqual(self.start().wait(60), 1)
        self.assertIn("RuntimeError: broken entry", self.log_text())
        self.assertIsNone(self.exported())

    def test_an_add_in_stem_that_names_another_folder_is_refused(self):
        self.entry.write_text(ENTRY.format(name="py.First"), "utf-8")
        args = [sys.executable, "-m", "ombrel", "main.py", "--xll-name", "..\\..\\x"]
        result = subprocess.run(args, cwd=self.folder, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"not an add-in file stem", result.stderr)


if __name__ == "__main__":
    unittest.main()
