#include "test_support/worker/value_text.h"

#include <cmath>

#include "common/boolean_text.h"
#include "test_support/worker/number_text.h"

namespace ombrel::worker {

Value Value::Boolean(bool b) {
  Value v;
  v.kind = ValueKind::Boolean;
  v.boolean = b;
  return v;
}

Value Value::Number(double d) {
  Value v;
  v.kind = ValueKind::Number;
  v.number = d;
  return v;
}

Value Value::Text(std::string s) {
  Value v;
  v.kind = ValueKind::Text;
  v.text = std::move(s);
  return v;
}

// The literal is stored unchecked, so it need not be one of the seven that IsExcelErrorLiteral
// knows.
Value Value::Error(std::string literal) {
  Value v;
  v.kind = ValueKind::Error;
  v.text = std::move(literal);
  return v;
}

// Does not compare the cell count with rows * columns; a mismatch only shows when WriteValueText
// refuses the value.
Value Value::Matrix(size_t rows, size_t columns, std::vector<Value> cells) {
  Value v;
  v.kind = ValueKind::Matrix;
  v.rows = rows;
  v.columns = columns;
  v.cells = std::move(cells);
  return v;
}

bool IsExcelErrorLiteral(std::string_view text) {
  for (std::string_view literal : {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A"}) {
    if (text == literal) return true;
  }
  return false;
}

namespace {

// Excel's sheet limits; they also keep rows * columns far from overflow.
constexpr size_t kMaxRows = 1048576;
constexpr size_t kMaxColumns = 16384;

// Digits alone, leading zeros allowed.
std::optional<size_t> ParseCount(std::string_view text, size_t limit) {
  if (text.empty()) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value <= limit) value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

// Exactly one line a cell; one line feed may follow the last cell.
std::optional<Value> ParseMatrix(std::string_view content) {
  const size_t headerEnd = content.find('\n');
  const std::string_view header = content.substr(0, headerEnd);
  const size_t comma = header.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto rows = ParseCount(header.substr(0, comma), kMaxRows);
  const auto columns = ParseCount(header.substr(comma + 1), kMaxColumns);
  if (!rows || !columns) return std::nullopt;
  const size_t count = *rows * *columns;
  std::vector<Value> cells;
  if (headerEnd != std::string_view::npos) {
    std::string_view rest = content.substr(headerEnd + 1);
    while (true) {
      if (cells.size() == count) {
        if (count > 0 && rest.empty()) break;  // the line feed after the last cell
        return std::nullopt;                   // more lines than cells
      }
      const size_t end = rest.find('\n');
      auto cell = ParseValueText(rest.substr(0, end));
      if (!cell || cell->kind == ValueKind::Matrix) return std::nullopt;
      cells.push_back(std::move(*cell));
      if (end == std::string_view::npos) break;
      rest = rest.substr(end + 1);
    }
  }
  if (cells.size() != count) return std::nullopt;
  return Value::Matrix(*rows, *columns, std::move(cells));
}

}  // namespace

std::optional<Value> ParseValueText(std::string_view text) {
  if (text.size() < 2 || text[1] != ':') return Value::Text(std::string(text));
  const std::string_view content = text.substr(2);
  switch (text[0]) {
    case 'n':
      if (!content.empty()) return std::nullopt;
      return Value::Empty();
    case 'b':
      if (auto b = ReadBooleanText(content)) return Value::Boolean(*b);
      return std::nullopt;
    case 'i':
      if (auto i = ParseInt32Text(content)) return Value::Number(*i);
      return std::nullopt;
    case 'd':
      if (auto d = ParseNumberText(content)) return Value::Number(*d);
      return std::nullopt;
    case 's':
      return Value::Text(std::string(content));
    case 'e':
      return Value::Error(std::string(content));
    case 'm':
      return ParseMatrix(content);
    default:
      return Value::Text(std::string(text));
  }
}

std::string_view CellText(std::string_view utf8) {
  if (utf8.size() <= kMaxCellTextUnits) return utf8;  // a unit takes a byte at least
  size_t units = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if ((byte & 0xC0) == 0x80) continue;       // inside a character
    const size_t need = byte >= 0xF0 ? 2 : 1;  // a four-byte character is a surrogate pair
    if (units + need > kMaxCellTextUnits) return utf8.substr(0, i);
    units += need;
  }
  return utf8;
}

namespace {

bool Refuse(std::string* whyNot, const char* reason) {
  if (whyNot) *whyNot = reason;
  return false;
}

bool AppendValueText(const Value& value, bool inMatrix, std::string& out, std::string* whyNot) {
  switch (value.kind) {
    case ValueKind::Empty:
      out += "n:";
      return true;
    case ValueKind::Boolean:
      out += value.boolean ? "b:true" : "b:false";
      return true;
    case ValueKind::Number:
      if (!std::isfinite(value.number)) return Refuse(whyNot, "the number is not finite");
      if (IsInt32(value.number)) {
        out += "i:" + std::to_string(static_cast<int32_t>(value.number));
      } else {
        out += "d:" + ShortestNumberText(value.number);
      }
      return true;
    case ValueKind::Text:
    case ValueKind::Error: {
      const std::string_view text = value.kind == ValueKind::Text ? CellText(value.text) : value.text;
      if (inMatrix && text.find('\n') != std::string_view::npos) {
        return Refuse(whyNot, "a matrix cell holds a line feed");
      }
      out += value.kind == ValueKind::Text ? "s:" : "e:";
      out += text;
      return true;
    }
    case ValueKind::Matrix:
      if (inMatrix) return Refuse(whyNot, "a matrix cell holds a matrix");
      if (value.cells.size() != value.rows * value.columns) {
        return Refuse(whyNot, "the matrix's cell count differs from its size");
      }
      out += "m:" + std::to_string(value.rows) + "," + std::to_string(value.columns);
      for (const Value& cell : value.cells) {
        out += '\n';
        if (!AppendValueText(cell, true, out, whyNot)) return false;
      }
      return true;
  }
  return Refuse(whyNot, "unknown value kind");
}

}  // namespace

std::optional<std::string> WriteValueText(const Value& value, std::string* whyNot) {
  std::string out;
  if (!AppendValueText(value, false, out, whyNot)) return std::nullopt;
  return out;
}

}  // namespace ombrel::worker
