"""The entry script of the Python road's test add-in."""
from ombrel import excel_function


@excel_function(name="py.Scale", description="x times the factor", category="Python")
def scale(x, factor):
    return x * factor
