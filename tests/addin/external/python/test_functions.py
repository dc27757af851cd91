import unittest

from ombrel import excel_function, registered_functions
from ombrel import functions


class Decorator(unittest.TestCase):
    def setUp(self):
        functions._clear_registry()

    def tearDown(self):
        functions._clear_registry()

    def test_names_texts_and_parameters_come_from_the_decorator_and_the_signature(self):
        @excel_function(name="py.Add", description="Adds", category="Maths")
        def add(a, b=2, *more, scale=1, **ignored):
            return a + b

        @excel_function
        def plain(x, /, y):
            """First line of the docstring.

            More text."""

        @excel_function()
        def nothing():
            pass

        exported = {f.name: f for f in registered_functions()}
        self.assertEqual(list(exported), ["py.Add", "plain", "nothing"])
        self.assertEqual(exported["py.Add"].parameters, ["a", "b", "more"])
        self.assertEqual((exported["py.Add"].description, exported["py.Add"].category), ("Adds", "Maths"))
        self.assertEqual(exported["plain"].parameters, ["x", "y"])
        self.assertEqual(exported["plain"].description, "First line of the docstring.")
        self.assertEqual(exported["plain"].category, "Python")
        self.assertEqual(exported["nothing"].parameters, [])
        self.assertEqual(exported["nothing"].description, "")
        # The decorated function stays callable as it was.
        self.assertEqual(add(1), 3)

    def test_what_excel_cannot_call_or_the_add_in_cannot_name_is_refused(self):
        with self.assertRaises(ValueError):
            excel_function(lambda a, b, c, d, e, f, g, h, i: 0)  # nine parameters
        with self.assertRaises(TypeError):
            excel_function(lambda a, *, b: 0)  # keyword-only without a default
        for name in ["", "  ", "a|b", "a\nb", "x" * 256, "\U0001f600" * 128]:
            with self.subTest(name=name):
                with self.assertRaises(ValueError):
                    excel_function(name=name)(lambda: 0)
        excel_function(name="x" * 255)(lambda: 0)
        excel_function(lambda a, b, c, d, e, f, g, *h: 0)  # eight, *args counted once
        self.assertEqual(len(registered_functions()), 2)

    def test_a_second_export_of_a_name_replaces_the_first_in_place(self):
        excel_function(name="f")(lambda: 1)
        excel_function(name="g")(lambda: 2)
        excel_function(name="f")(lambda: 3)
        self.assertEqual([f.name for f in registered_functions()], ["f", "g"])
        self.assertEqual(functions.find_function("f").function(), 3)


if __name__ == "__main__":
    unittest.main()
