"""Entry script of the tests: the functions of the test worker program, in Python."""

import os
import time

from ombrel import ExcelError, excel_function
from ombrel.values import ERROR_LITERALS, number_content

MAX_SLOW_MS = 600000


def _is_number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


@excel_function(name="ext.Add", description="Sum of its numbers", category="ombrel tests")
def add(*numbers):
    if not all(_is_number(n) for n in numbers):
        return ExcelError.VALUE
    total = 0.0
    for n in numbers:
        total += n
    return total


@excel_function(name="ext.Concat", description="Its arguments joined as text", category="ombrel tests")
def concat(*parts):
    joined = []
    for p in parts:
        if p is None:
            continue
        if isinstance(p, bool):
            joined.append("TRUE" if p else "FALSE")
        elif _is_number(p):
            joined.append(number_content(p))
        elif isinstance(p, str):
            joined.append(p)
        elif isinstance(p, ExcelError):
            return p
        else:
            return ExcelError.VALUE
    return "".join(joined)


@excel_function(name="ext.Echo", description="Its argument, unchanged", category="ombrel tests")
def echo(*values):
    if len(values) > 1:
        raise ExcelError("#VALUE!")
    return values[0] if values else None


_MISSING = object()


@excel_function(name="ext.Slow", description="value (or ms) after ms milliseconds", category="ombrel tests")
def slow(ms, value=_MISSING):
    if not _is_number(ms) or not 0 <= ms <= MAX_SLOW_MS:
        return ExcelError.VALUE
    time.sleep(ms / 1000.0)
    return ms if value is _MISSING else value


@excel_function(name="ext.Fail", category="ombrel tests")
def fail(*error):
    """The error named by its argument, else #VALUE!"""
    if len(error) == 1 and error[0] in ERROR_LITERALS:
        return ExcelError(error[0])
    raise RuntimeError("failing on purpose")


@excel_function(name="ext.WorkerName", description="The name of the worker that computed it", category="ombrel tests")
def worker_name(*ignored):
    return os.environ.get("OMBREL_TEST_WORKER_NAME", "python")


@excel_function(name="ext.Row", description="A one-row matrix of its arguments", category="ombrel tests")
def row(*cells):
    if any(isinstance(c, list) for c in cells):
        return ExcelError.VALUE
    return [list(cells)]


MAX_ROWS, MAX_COLUMNS, MAX_CELLS = 1048576, 16384, 4194304
MAX_REPEAT_BYTES = 256 * 1024 * 1024


def _is_whole_in(x, low, high):
    return _is_number(x) and low <= x <= high and x == int(x)


@excel_function(name="ext.Fill", category="ombrel tests")
def fill(rows, columns, *value):
    """A rows by columns array of the value, else of the cells' numbers from 1"""
    if (len(value) > 1 or not _is_whole_in(rows, 1, MAX_ROWS) or not _is_whole_in(columns, 1, MAX_COLUMNS)
            or rows * columns > MAX_CELLS or (value and isinstance(value[0], list))):
        return ExcelError.VALUE
    rows, columns = int(rows), int(columns)
    if value:
        return [[value[0]] * columns for _ in range(rows)]
    return [list(range(r * columns + 1, (r + 1) * columns + 1)) for r in range(rows)]


@excel_function(name="ext.Repeat", description="The text repeated count times", category="ombrel tests")
def repeat(text, count):
    if not isinstance(text, str) or not _is_whole_in(count, 0, MAX_REPEAT_BYTES) or len(text.encode()) * count > MAX_REPEAT_BYTES:
        return ExcelError.VALUE
    return text * int(count)
