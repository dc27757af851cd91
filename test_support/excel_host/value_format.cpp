/*
 * Renders host values as one fixed text each, so that two runs can be compared line by line.
 * FormatCell is the outer layer: it adds the address and lays arrays out by row, and leaves each
 * element to FormatInline. FormatInline switches on the kind and hands numbers, texts and areas to
 * their own formatters, calling itself for array elements. Nothing here keeps state between calls.
 */
#include "test_support/excel_host/value_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/text_conversion.h"

namespace ombrel::host {

std::string FormatNumber(double number) {
  // Handled before to_chars so that the sign or payload of a NaN cannot change the text.
  if (std::isnan(number)) return "nan";
  if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  return std::string(buffer, result.ptr);
}

std::string FormatText(WStringView text) {
  std::string out = "\"";
  size_t start = 0;
  // Text is converted in runs: start marks the first unit not yet written, and flush converts
  // everything from there up to end. An empty run adds nothing.
  auto flush = [&](size_t end) {
    if (end > start) out += WideToUtf8(text.substr(start, end - start));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<std::uint16_t>(text[i]);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    const bool paired = high && i + 1 < text.size() && static_cast<std::uint16_t>(text[i + 1]) >= 0xDC00 &&
                        static_cast<std::uint16_t>(text[i + 1]) <= 0xDFFF;
    // Both halves of a surrogate pair stay in the current run, since converting them apart would
    // lose the character. A half without its partner falls through and is written as a code, such
    // as <U+D800>.
    if (paired) {
      ++i;
      continue;
    }
    if (unit == '"') {
      flush(i);
      out += "\"\"";
      start = i + 1;
    } else if (unit < 0x20 || unit == 0x7F || high || low) {
      flush(i);
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "<U+%04X>", unit);
      out += buffer;
      start = i + 1;
    }
  }
  flush(text.size());
  out += '"';
  return out;
}

std::string CellName(std::int32_t row, std::int32_t col) {
  std::string letters;
  // Column letters have no zero digit, hence the c - 1 in both places. Column 27 starts with c =
  // 28: 27 % 26 gives 'B', then c = 27 / 26 = 1 gives 'A', so the name is "AB".
  for (std::int32_t c = col + 1; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
  return letters + std::to_string(row + 1);
}

std::string AreaName(const XLREF12& area) {
  std::string name = CellName(area.rwFirst, area.colFirst);
  if (area.rwLast != area.rwFirst || area.colLast != area.colFirst) name += ":" + CellName(area.rwLast, area.colLast);
  return name;
}

std::string FormatInline(const Value& value) {
  switch (value.kind) {
    case Kind::Nil:
      return "empty";
    case Kind::Missing:
      return "missing";
    case Kind::Number:
      return FormatNumber(value.number);
    case Kind::Int:
      return "int " + std::to_string(value.code);
    case Kind::Text:
      return FormatText(value.text);
    case Kind::Bool:
      return value.code ? "TRUE" : "FALSE";
    case Kind::Error: {
      std::string name = ErrorName(value.code);
      return name.empty() ? "#ERR(" + std::to_string(value.code) + ")" : name;
    }
    case Kind::Array: {
      std::string out = "{";
      for (std::int32_t r = 0; r < value.rows; ++r) {
        if (r > 0) out += ';';
        for (std::int32_t c = 0; c < value.cols; ++c) {
          if (c > 0) out += ',';
          out += FormatInline(value.At(r, c));
        }
      }
      return out + "}";
    }
    case Kind::Ref:
    case Kind::SRef: {
      std::string out = "ref ";
      for (size_t i = 0; i < value.areas.size(); ++i) {
        if (i > 0) out += ',';
        out += AreaName(value.areas[i]);
      }
      return out;
    }
    case Kind::Other: {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "<type 0x%X>", value.rawType);
      return buffer;
    }
  }
  return "?";
}

std::string FormatCell(const std::string& address, const Value& value) {
  if (value.kind != Kind::Array) return address + " = " + FormatInline(value);
  std::string out = address + " = array " + std::to_string(value.rows) + "x" + std::to_string(value.cols);
  for (std::int32_t r = 0; r < value.rows; ++r) {
    out += "\n  ";
    for (std::int32_t c = 0; c < value.cols; ++c) {
      if (c > 0) out += ", ";
      out += FormatInline(value.At(r, c));
    }
  }
  return out;
}

}  // namespace ombrel::host
