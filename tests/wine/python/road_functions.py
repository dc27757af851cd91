"""The entry script of the Python road's test add-in."""
import os

from ombrel import excel_function


@excel_function(name="py.Scale", description="x times the factor", category="Python")
def scale(x, factor):
    return x * factor


@excel_function(name="py.Exit", description="Ends the worker's process at once with the code", category="Python")
def exit_now(code):
    os._exit(int(code))
