"""ombrel: Python functions for Excel, served to the ombrel add-in.

An entry script marks the functions to export::

    from ombrel import excel_function, ExcelError

    @excel_function(name="py.Divide", description="a / b", category="Python")
    def divide(a, b):
        if b == 0:
            return ExcelError.DIV0
        return a / b

and the add-in runs ``python -m ombrel <entry.py> --xll-name <stem>``.
Arguments arrive as ``None``, ``bool``, ``int``, ``float``, ``str``,
:class:`ExcelError` or a list of rows; results may be any of these (a flat
list is one row).
"""

from .functions import ExcelFunction, excel_function, registered_functions
from .values import ExcelError

__all__ = ["ExcelError", "ExcelFunction", "excel_function", "registered_functions", "__version__"]

__version__ = "0.9.10"
