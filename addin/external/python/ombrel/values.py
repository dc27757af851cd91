"""Worksheet values as type-prefixed text, the form they travel in.

A text is a type letter, a colon and the content: ``n:`` nothing, ``b:true``
or ``b:false`` (read in any case, and ``b:1`` and ``b:0``), ``i:`` a whole
number in the signed 32-bit range, ``d:`` another number, ``s:`` text,
``e:`` an error literal such as ``#N/A``, and
``m:<rows>,<columns>`` followed by one line per cell in row order (one line
feed may follow the last cell).

In Python: ``None``, ``bool``, ``int`` (from ``i:``), ``float`` (from ``d:``),
``str``, :class:`ExcelError` and a list of rows (lists) for a matrix.
"""

import decimal
import math
import numbers
import operator
import re

__all__ = [
    "ExcelError",
    "ValueTextError",
    "ERROR_LITERALS",
    "decode",
    "cut_text",
    "encode",
    "number_content",
    "shortest_number_text",
]

ERROR_LITERALS = ("#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A")

_INT32_MIN = -2147483648
_INT32_MAX = 2147483647
# The longest text a cell keeps, in UTF-16 units; a longer text is cut there.
MAX_TEXT_UNITS = 32767
# Excel's sheet limits; they also bound a matrix header.
_MAX_ROWS = 1048576
_MAX_COLUMNS = 16384

_DECIMAL = re.compile(r"-?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_INTEGER = re.compile(r"-?[0-9]+")
_COUNT = re.compile(r"[0-9]+")


class ExcelError(Exception):
    """An Excel error value. Return one, or raise one, from a function.

    ``ExcelError.NA``, ``ExcelError.DIV0`` and the other constants name the
    errors Excel knows. An error argument arrives as the error the cell holds,
    with its own literal (``ExcelError("#DIV/0!")``, ``ExcelError("#N/A")``);
    a number that is not finite arrives as ``ExcelError("#NUM!")``.
    """

    def __init__(self, literal="#VALUE!"):
        if not isinstance(literal, str):
            raise TypeError("an Excel error's literal is a str")
        super().__init__(literal)
        self.literal = literal

    def __eq__(self, other):
        return isinstance(other, ExcelError) and other.literal == self.literal

    def __hash__(self):
        return hash((ExcelError, self.literal))

    def __repr__(self):
        return "ExcelError(%r)" % self.literal


ExcelError.NULL = ExcelError("#NULL!")
ExcelError.DIV0 = ExcelError("#DIV/0!")
ExcelError.VALUE = ExcelError("#VALUE!")
ExcelError.REF = ExcelError("#REF!")
ExcelError.NAME = ExcelError("#NAME?")
ExcelError.NUM = ExcelError("#NUM!")
ExcelError.NA = ExcelError("#N/A")


class _NoRows(list):
    """A matrix of no rows that keeps its column count, so that it is written back as it came."""

    def __init__(self, columns):
        super().__init__()
        self.columns = columns


class ValueTextError(ValueError):
    """A value text that is malformed, or a value the format cannot carry."""


def _is_int32(x):
    return math.isfinite(x) and math.floor(x) == x and _INT32_MIN <= x <= _INT32_MAX


def shortest_number_text(x):
    """The fewest digits that read back as ``x``, in fixed notation unless
    scientific notation is shorter (ties go to fixed): ``0.1234567``,
    ``1e-07``, ``2147483648``, ``1.5e+20``."""
    sign, digits, exponent = decimal.Decimal(repr(float(x))).as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exponent += 1
    text = "".join(str(d) for d in digits)
    n = len(text)
    e = n - 1 + exponent  # the scientific exponent
    scientific = text[0] + ("." + text[1:] if n > 1 else "") + ("e-" if e < 0 else "e+") + "%02d" % abs(e)
    if e >= n - 1:
        fixed = text + "0" * (e - (n - 1))
    elif e >= 0:
        fixed = text[: e + 1] + "." + text[e + 1 :]
    else:
        fixed = "0." + "0" * (-e - 1) + text
    return ("-" if sign else "") + (fixed if len(fixed) <= len(scientific) else scientific)


def number_content(x):
    """A number's text as the value text carries it, without the letter."""
    x = float(x)
    if not math.isfinite(x):
        raise ValueTextError("the number is not finite")
    return str(int(x)) if _is_int32(x) else shortest_number_text(x)


def cut_text(text):
    """``text`` cut to the :data:`MAX_TEXT_UNITS` UTF-16 units a cell keeps,
    never inside a surrogate pair."""
    if len(text) <= MAX_TEXT_UNITS // 2:
        return text  # two units a character at most
    units = text[:MAX_TEXT_UNITS].encode("utf-16-le", "surrogatepass")
    if len(units) <= 2 * MAX_TEXT_UNITS:
        return text[:MAX_TEXT_UNITS]
    units = units[: 2 * MAX_TEXT_UNITS]
    if 0xD800 <= int.from_bytes(units[-2:], "little") <= 0xDBFF:
        units = units[:-2]  # the first half of a pair
    return units.decode("utf-16-le", "surrogatepass")


def _encode_number(x):
    # A subclass's own conversion gives its value: __index__ for a whole
    # number, __float__ for any other.
    if isinstance(x, numbers.Integral):
        x = x if type(x) is int else operator.index(type(x).__index__(x))
    if isinstance(x, int) and _INT32_MIN <= x <= _INT32_MAX:
        return "i:%d" % x
    try:
        x = float(x)
    except OverflowError:
        raise ValueTextError("the number is too large") from None
    if not math.isfinite(x):
        raise ValueTextError("the number is not finite")
    return ("i:%d" % int(x)) if _is_int32(x) else "d:" + shortest_number_text(x)


def _encode_scalar(value, in_matrix):
    if value is None:
        return "n:"
    if isinstance(value, bool):
        return "b:true" if value else "b:false"
    if isinstance(value, numbers.Real):
        return _encode_number(value)
    if isinstance(value, str):
        text, letter = cut_text(value if type(value) is str else str(value)), "s:"
    elif isinstance(value, ExcelError):
        text, letter = value.literal, "e:"
    elif isinstance(value, (list, tuple)):
        raise ValueTextError("a matrix cell holds a matrix")
    else:
        raise ValueTextError("cannot carry a value of type %s" % type(value).__name__)
    if in_matrix and "\n" in text:
        raise ValueTextError("a matrix cell holds a line feed")
    return letter + text


def _matrix_rows(value):
    if not value:
        return []
    nested = [isinstance(r, (list, tuple)) for r in value]
    if all(nested):
        rows = [list(r) for r in value]
        if any(len(r) != len(rows[0]) for r in rows):
            raise ValueTextError("the matrix's rows differ in length")
        return rows
    if any(nested):
        raise ValueTextError("a matrix mixes rows and cells")
    return [list(value)]


def encode(value):
    """The value text of ``value``; a list of lists (or a flat list, one row)
    is a matrix, and a text longer than a cell keeps is cut (:func:`cut_text`).
    Raises :class:`ValueTextError` when the format cannot carry the value."""
    if not isinstance(value, (list, tuple)):
        return _encode_scalar(value, False)
    rows = _matrix_rows(value)
    columns = len(rows[0]) if rows else getattr(value, "columns", 0)
    parts = ["m:%d,%d" % (len(rows), columns)]
    for row in rows:
        for cell in row:
            parts.append(_encode_scalar(cell, True))
    return "\n".join(parts)


def _decode_matrix(content):
    header, newline, rest = content.partition("\n")
    rows_text, comma, columns_text = header.partition(",")
    if not comma or not _COUNT.fullmatch(rows_text) or not _COUNT.fullmatch(columns_text):
        raise ValueTextError("malformed matrix header")
    rows_text, columns_text = rows_text.lstrip("0"), columns_text.lstrip("0")
    if len(rows_text) > 7 or len(columns_text) > 7:
        raise ValueTextError("matrix too large")
    rows, columns = int(rows_text or "0"), int(columns_text or "0")
    if rows > _MAX_ROWS or columns > _MAX_COLUMNS:
        raise ValueTextError("matrix too large")
    lines = rest.split("\n") if newline else []
    if rows * columns and len(lines) == rows * columns + 1 and not lines[-1]:
        lines.pop()  # the line feed after the last cell
    if len(lines) != rows * columns:
        raise ValueTextError("the matrix's line count differs from its size")
    cells = []
    for line in lines:
        cell = _decode(line)
        if isinstance(cell, list):
            raise ValueTextError("a matrix cell holds a matrix")
        cells.append(cell)
    if rows == 0:
        return _NoRows(columns)
    return [cells[r * columns : (r + 1) * columns] for r in range(rows)]


def _decode_number(content):
    if not _DECIMAL.fullmatch(content):
        raise ValueTextError("malformed number")
    x = float(content)
    mantissa = re.split("[eE]", content)[0]
    if not math.isfinite(x) or (x == 0 and any(c in "123456789" for c in mantissa)):
        raise ValueTextError("the number is out of range")
    return x


def _decode_int32(content):
    if not _INTEGER.fullmatch(content):
        raise ValueTextError("malformed integer")
    negative = content.startswith("-")
    significant = content.lstrip("-").lstrip("0")
    value = int(significant[:11] or "0") * (-1 if negative else 1)
    if len(significant) > 10 or not _INT32_MIN <= value <= _INT32_MAX:
        raise ValueTextError("the integer is outside 32 bits")
    return value


def _decode(text):
    if len(text) < 2 or text[1] != ":" or text[0] not in "nbidsem":
        return text
    letter, content = text[0], text[2:]
    if letter == "n":
        if content:
            raise ValueTextError("n: with content")
        return None
    if letter == "b":
        word = content.lower() if content.isascii() else content
        if word not in ("true", "false", "1", "0"):
            raise ValueTextError("malformed boolean")
        return word in ("true", "1")
    if letter == "i":
        return _decode_int32(content)
    if letter == "d":
        return _decode_number(content)
    if letter == "s":
        return content
    if letter == "e":
        return ExcelError(content)
    return _decode_matrix(content)


def decode(text):
    """The value of one value text (``bytes`` are read as UTF-8). A text
    without a known letter and a colon is plain text. Raises
    :class:`ValueTextError` when a known letter's content is malformed."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "replace")
    return _decode(text)
