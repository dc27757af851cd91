import json
import math
import os
import unittest
from pathlib import Path

from ombrel import ExcelError
from ombrel import values

CASES = Path(os.environ.get("OMBREL_VALUE_TEXT_CASES", Path(__file__).parents[3] / "test_support/worker/value_text_cases.json"))


class SharedTable(unittest.TestCase):
    """The table the test worker program's tests read too."""

    @classmethod
    def setUpClass(cls):
        cls.cases = json.loads(CASES.read_text(encoding="utf-8"))

    def test_every_case_reads_and_is_written_back_as_the_table_says(self):
        for text, written in self.cases["echo"]:
            with self.subTest(text=text):
                self.assertEqual(values.encode(values.decode(text.encode("utf-8"))), written)

    def test_malformed_texts_are_refused(self):
        for text in self.cases["malformed"]:
            with self.subTest(text=text):
                with self.assertRaises(values.ValueTextError):
                    values.decode(text)

    def test_numbers_are_written_in_shortest_round_trip_form(self):
        for decimal, written in self.cases["numbers"]:
            with self.subTest(number=decimal):
                if written is None:
                    with self.assertRaises(values.ValueTextError):
                        values.encode(float(decimal))
                else:
                    self.assertEqual(values.encode(float(decimal)), written)


class PythonValues(unittest.TestCase):
    def test_texts_become_python_values(self):
        cases = [
            ("n:", None),
            ("b:true", True),
            ("i:7", 7),
            ("d:7", 7.0),
            ("s:\U0001f600", "\U0001f600"),
            ("e:#ERROR", ExcelError("#ERROR")),
            ("m:2,2\ni:1\ns:a\nb:true\nd:2.5", [[1, "a"], [True, 2.5]]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                value = values.decode(text)
                self.assertEqual(value, expected)
                self.assertIs(type(value), type(expected))
        self.assertIs(type(values.decode("i:7")), int)
        self.assertIs(type(values.decode("d:7")), float)

    def test_python_values_become_texts(self):
        cases = [
            (None, "n:"),
            (False, "b:false"),
            (2 ** 31, "d:2147483648"),
            (-(2 ** 31), "i:-2147483648"),
            (2 ** 53 + 1, "d:9007199254740992"),
            (1e-7, "d:1e-07"),
            (-0.0, "i:0"),
            ("", "s:"),
            (ExcelError.DIV0, "e:#DIV/0!"),
            ((1, 2), "m:1,2\ni:1\ni:2"),
            ([], "m:0,0"),
            ([[]], "m:1,0"),
            ([(1,), [None]], "m:2,1\ni:1\nn:"),
        ]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(values.encode(value), text)

    def test_what_the_format_cannot_carry_is_refused(self):
        cases = [
            [["a\nb"]],
            [[ExcelError("#N/A\n")]],
            [[1, 2], [3]],
            [[1], 2],
            [[[1]]],
            math.inf,
            [[math.nan]],
            10 ** 400,
            {"a": 1},
            object(),
        ]
        for value in cases:
            with self.subTest(value=value):
                with self.assertRaises(values.ValueTextError):
                    values.encode(value)
        # A line feed outside a matrix is carried.
        self.assertEqual(values.encode("a\nb"), "s:a\nb")

    def test_texts_longer_than_a_cell_keeps_are_cut_without_splitting_a_pair(self):
        clef = "\U0001D11E"  # two UTF-16 units
        cases = [
            ("a" * 32767, "a" * 32767),
            ("a" * 32768, "a" * 32767),
            ("ab" * 5000000, "ab" * 16383 + "a"),
            (clef * 20000, clef * 16383),
            ("a" + clef * 20000, "a" + clef * 16383),
            ("é" * 40000, "é" * 32767),
            ("€" * 20000, "€" * 20000),
        ]
        for text, cut in cases:
            with self.subTest(length=len(text), first=text[0]):
                self.assertTrue(values.cut_text(text) == cut)
                self.assertTrue(values.encode(text) == "s:" + cut)
        # In a matrix too, where a line feed past the cut no longer counts.
        self.assertEqual(values.encode([["b" * 40000, "c" * 32767 + "\n"]]),
                         "m:1,2\ns:" + "b" * 32767 + "\ns:" + "c" * 32767)

    def test_subclasses_are_written_by_their_own_conversion(self):
        class Whole(int):
            def __index__(self):
                return 7

        class Real(float):
            def __float__(self):
                return 2.5

        class Text(str):
            def __str__(self):
                return "shown"

        self.assertEqual(values.encode(Whole(3)), "i:7")
        self.assertEqual(values.encode(Real(1.0)), "d:2.5")
        self.assertEqual(values.encode(Text("kept")), "s:shown")
        self.assertEqual(values.encode([[Whole(1), Text("x")]]), "m:1,2\ni:7\ns:shown")

    def test_shortest_text_reads_back_exactly(self):
        import random
        import struct

        rng = random.Random(7)
        for _ in range(20000):
            (x,) = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))
            if not math.isfinite(x):
                continue
            text = values.shortest_number_text(x)
            self.assertEqual(struct.pack("<d", values.decode("d:" + text)), struct.pack("<d", x), text)

    def test_excel_errors_compare_by_literal_and_can_be_raised(self):
        self.assertEqual(ExcelError("#N/A"), ExcelError.NA)
        self.assertNotEqual(ExcelError.NA, "#N/A")
        self.assertEqual(len({ExcelError("#N/A"), ExcelError.NA}), 1)
        with self.assertRaises(ExcelError):
            raise ExcelError.VALUE
        with self.assertRaises(TypeError):
            ExcelError(42)


if __name__ == "__main__":
    unittest.main()
