import json
import tempfile
import unittest
from pathlib import Path

from ombrel import definitions, excel_function, functions


class DefinitionFile(unittest.TestCase):
    def setUp(self):
        functions._clear_registry()
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.addCleanup(functions._clear_registry)

    def test_the_file_describes_every_exported_function_for_the_loader(self):
        @excel_function(name="py.Sum", description="Sum", category="Maths")
        def total(a, b):
            pass

        @excel_function(name="py.Text \u00e9\U0001f600")
        def text():
            pass

        path = definitions.write_definitions(Path(self.folder.name) / "xrpc", functions.registered_functions())
        self.assertEqual(path, Path(self.folder.name) / "xrpc" / "python_functions.json")
        doc = json.loads(path.read_bytes().decode("utf-8"))
        self.assertEqual(
            doc,
            {
                "functions": [
                    {
                        "config_name": "py.Sum",
                        "execution_type": "external",
                        "description": "Sum",
                        "category": "Maths",
                        "process_name": "python",
                        "parameters": [{"name": "a"}, {"name": "b"}],
                    },
                    {
                        "config_name": "py.Text \u00e9\U0001f600",
                        "execution_type": "external",
                        "description": "",
                        "category": "Python",
                        "process_name": "python",
                        "parameters": [],
                    },
                ]
            },
        )

    def test_the_file_is_replaced_whole_and_nothing_else_is_left(self):
        xrpc = Path(self.folder.name) / "xrpc"
        xrpc.mkdir()
        (xrpc / "python_functions.json").write_text("{old, half written", encoding="utf-8")
        (xrpc / "runtime.json").write_text("{}", encoding="utf-8")
        definitions.write_definitions(xrpc, [])
        self.assertEqual(json.loads((xrpc / "python_functions.json").read_text(encoding="utf-8")), {"functions": []})
        self.assertEqual(sorted(p.name for p in xrpc.iterdir()), ["python_functions.json", "runtime.json"])

    def test_the_xrpc_folder_is_the_add_ins_under_local_application_data(self):
        cases = [
            ({"LOCALAPPDATA": "C:/Users/u/AppData/Local"}, "nt", Path("C:/Users/u/AppData/Local/ombrel/book/xrpc")),
            ({"OMBREL_LOCALAPPDATA": "/data", "XDG_DATA_HOME": "/xdg", "HOME": "/home/u"}, "posix", Path("/data/ombrel/book/xrpc")),
            ({"XDG_DATA_HOME": "/xdg", "HOME": "/home/u"}, "posix", Path("/xdg/ombrel/book/xrpc")),
            ({"HOME": "/home/u", "LOCALAPPDATA": "C:/x"}, "posix", Path("/home/u/.local/share/ombrel/book/xrpc")),
        ]
        for environ, os_name, expected in cases:
            with self.subTest(environ=environ):
                self.assertEqual(definitions.xrpc_directory("book", environ, os_name), expected)
        with self.assertRaises(RuntimeError):
            definitions.xrpc_directory("book", {"HOME": "/home/u"}, "nt")

    def test_an_add_in_stem_that_would_leave_its_folder_is_refused(self):
        for stem in ["", ".", "..", "../x", "a/b", "a\\b", "C:x", 'a"b', "a\0b"]:
            with self.subTest(stem=stem):
                with self.assertRaises(ValueError):
                    definitions.xrpc_directory(stem, {"LOCALAPPDATA": "C:/L"}, "nt")
        self.assertEqual(definitions.check_xll_name("my add-in.v2"), "my add-in.v2")


if __name__ == "__main__":
    unittest.main()
