"""Marking Python functions for export to Excel.

    from ombrel import excel_function

    @excel_function(name="py.Add", description="Adds two numbers", category="Python")
    def add(a, b):
        return a + b

The parameters shown in Excel are the function's positional parameters (a
``*args`` parameter counts as one); Excel passes at most eight arguments.
"""

import inspect

__all__ = ["ExcelFunction", "excel_function", "registered_functions"]

MAX_PARAMETERS = 8
MAX_NAME_UNITS = 255
DEFAULT_CATEGORY = "Python"


class ExcelFunction:
    """One exported function: its Excel name, texts and Python callable."""

    def __init__(self, name, function, description, category, parameters):
        self.name = name
        self.function = function
        self.description = description
        self.category = category
        self.parameters = parameters

    def __repr__(self):
        return "ExcelFunction(%r, parameters=%r)" % (self.name, self.parameters)


# Name to function, in the order of first export; a later export of the same
# name replaces the function (which is how a reloaded script takes effect).
_registry = {}


def _utf16_units(text):
    return len(text.encode("utf-16-le")) // 2


def _parameters(function):
    names = []
    for p in inspect.signature(function).parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.VAR_POSITIONAL):
            names.append(p.name)
        elif p.kind == p.KEYWORD_ONLY and p.default is p.empty:
            raise TypeError("%s: keyword-only parameter %r needs a default" % (function.__qualname__, p.name))
    if len(names) > MAX_PARAMETERS:
        raise ValueError(
            "%s has %d parameters; Excel passes at most %d" % (function.__qualname__, len(names), MAX_PARAMETERS)
        )
    return names


def _check_name(name):
    if not isinstance(name, str) or not name.strip():
        raise ValueError("an Excel function needs a non-empty name")
    if "|" in name or "\n" in name:
        raise ValueError("an Excel function name cannot hold '|' or a line feed: %r" % name)
    if _utf16_units(name) > MAX_NAME_UNITS:
        raise ValueError("an Excel function name has at most %d characters: %r" % (MAX_NAME_UNITS, name))


def excel_function(function=None, *, name=None, description=None, category=DEFAULT_CATEGORY):
    """Exports the decorated function to Excel, under ``name`` (default: the
    function's own name). ``description`` defaults to the first line of the
    docstring. Usable bare (``@excel_function``) or with arguments."""

    def decorate(f):
        if not callable(f):
            raise TypeError("excel_function decorates a function")
        excel_name = f.__name__ if name is None else name
        _check_name(excel_name)
        text = description
        if text is None:
            doc = inspect.getdoc(f) or ""
            text = doc.splitlines()[0] if doc else ""
        record = ExcelFunction(excel_name, f, str(text), str(category), _parameters(f))
        _registry[excel_name] = record
        f.__ombrel_function__ = record
        return f

    if function is not None:
        return decorate(function)
    return decorate


def registered_functions():
    """The exported functions, in the order of first export."""
    return list(_registry.values())


def find_function(name):
    return _registry.get(name)


def _snapshot():
    """The exports as they stand, for ``_restore``."""
    return dict(_registry)


def _restore(snapshot):
    _registry.clear()
    _registry.update(snapshot)


def _clear_registry():
    """For tests: forget every export."""
    _registry.clear()
