#pragma once
// One worksheet value and its type-prefixed text: "n:" nothing, "b:true",
// "i:<32-bit integer>", "d:<number>", "s:<UTF-8 text>", "e:<error literal>",
// and "m:<rows>,<columns>" followed by one line per cell in row order.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::worker {

enum class ValueKind { Empty, Boolean, Number, Text, Error, Matrix };

struct Value {
  ValueKind kind = ValueKind::Empty;
  bool boolean = false;
  double number = 0;
  std::string text;  // Text: UTF-8 bytes; Error: the literal
  size_t rows = 0;
  size_t columns = 0;
  std::vector<Value> cells;  // Matrix: rows * columns cells, none of them a matrix

  static Value Empty() { return {}; }
  static Value Boolean(bool b);
  static Value Number(double d);
  static Value Text(std::string s);
  static Value Error(std::string literal);
  static Value Matrix(size_t rows, size_t columns, std::vector<Value> cells);
};

// The seven literals of Excel's errors.
bool IsExcelErrorLiteral(std::string_view text);

// Reads one value text. A text without a known letter and a colon in front is
// plain text. Nothing when a known letter's content is malformed: "b:" other
// than true or false in any case, 1 or 0, "i:" outside 32 bits, a "d:" that
// is no finite decimal, an "n:" with content, a matrix whose line count
// differs from its size (one line feed may follow the last cell) or that
// holds a matrix.
std::optional<Value> ParseValueText(std::string_view text);

// The longest text a cell keeps, in UTF-16 units.
inline constexpr size_t kMaxCellTextUnits = 32767;

// The longest start of `utf8` that a cell keeps: at most kMaxCellTextUnits
// UTF-16 units, never ending inside a character.
std::string_view CellText(std::string_view utf8);

// Writes one value text: whole numbers in the 32-bit range as "i:", other
// numbers as "d:" in shortest round-trip form, texts cut to CellText.
// Nothing, with the reason in `whyNot`, when the format cannot carry the
// value: a number that is not finite, a matrix whose cell count differs from
// its size, a nested matrix, or a matrix cell whose text holds a line feed.
std::optional<std::string> WriteValueText(const Value& value, std::string* whyNot = nullptr);

}  // namespace ombrel::worker
