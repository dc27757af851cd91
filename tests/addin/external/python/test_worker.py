import unittest

from ombrel import ExcelError, excel_function, functions
from ombrel.worker import compute, parse_request


class Requests(unittest.TestCase):
    def test_frames_are_read_as_identity_header_and_arguments(self):
        cases = [
            ([b"id", b"CALL|ext.Add|abc:ext.Add#01|2", b"i:1", b"i:2"], ("ext.Add", b"abc:ext.Add#01", 2, None)),
            ([b"id", b"CALL|f|t|0"], ("f", b"t", 0, None)),
            ([b"id", b"CALL|f|t|with|bars|1", b"n:"], ("f", b"t|with|bars", 1, None)),
            ([b"id", b"CALL|f|t|2", b"n:"], ("f", b"t", 1, "the argument count differs from the frames")),
            ([b"id", b"CALL|f|t|x"], ("f", b"t", 0, "the argument count is not a number")),
            ([b"id", b"CALL|f|t|"], ("f", b"t", 0, "the argument count is not a number")),
            ([b"id", b"CALL||t|0"], ("", b"t", 0, "the function name is empty")),
            ([b"id", b"CALL|f||0"], None),
            ([b"id", b"CALL|f|0"], None),
            ([b"id", b"call|f|t|0"], None),
            ([b"CALL|f|t|0"], None),
        ]
        for frames, expected in cases:
            with self.subTest(frames=frames):
                r = parse_request(frames)
                if expected is None:
                    self.assertIsNone(r)
                else:
                    self.assertEqual((r.function, r.topic, len(r.arguments), r.fault), expected)


class Computing(unittest.TestCase):
    def setUp(self):
        functions._clear_registry()
        self.addCleanup(functions._clear_registry)

        @excel_function(name="f")
        def f(*args):
            if args and args[0] == "raise":
                raise ValueError("on purpose")
            if args and args[0] == "error":
                raise ExcelError("#NUM!")
            if args and args[0] == "unwritable":
                return [["a\nb"]]
            return list(args)

    def answer(self, *frames):
        return compute(parse_request([b"id"] + list(frames)))

    def test_results_and_failures_become_value_texts(self):
        self.assertEqual(self.answer(b"CALL|f|t|2", b"i:1", b"s:x"), b"m:1,2\ni:1\ns:x")
        self.assertEqual(self.answer(b"CALL|f|t|1", b"s:error"), b"e:#NUM!")
        with self.assertLogs("ombrel", "ERROR"):
            self.assertEqual(self.answer(b"CALL|f|t|1", b"s:raise"), b"e:#VALUE!")
        with self.assertLogs("ombrel", "WARNING"):
            self.assertEqual(self.answer(b"CALL|f|t|1", b"s:unwritable"), b"e:#VALUE!")
        with self.assertLogs("ombrel", "WARNING"):
            self.assertEqual(self.answer(b"CALL|f|t|1", b"b:maybe"), b"e:#VALUE!")
        with self.assertLogs("ombrel", "WARNING"):
            self.assertEqual(self.answer(b"CALL|f|t|3", b"i:1"), b"e:#VALUE!")
        self.assertEqual(self.answer(b"CALL|g|t|0"), b"e:#NAME?")


if __name__ == "__main__":
    unittest.main()
