#include "addin/rtd/type_prefixed_value_reader.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "addin/shell/default_log.h"
#include "common/log_preview.h"
#include "common/number_text.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

constexpr WStringView kUnreadable = OMBREL_W("#VALUE!");

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Leading white space, an optional sign and decimal digits, reading stopping
// at the first other byte; nothing without a digit or outside [min, max].
std::optional<std::int64_t> ReadInteger(std::string_view s, std::int64_t min, std::int64_t max) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t first = i;
  std::uint64_t value = 0;
  bool tooLarge = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (value > 100000000000000000ULL) {
      tooLarge = true;
    } else {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
    }
  }
  if (i == first || tooLarge) return std::nullopt;
  const std::int64_t signedValue = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  if (signedValue < min || signedValue > max) return std::nullopt;
  return signedValue;
}

// One value of the letters b, d, i, e, s, n; nothing for another letter.
std::optional<CachedValue> ReadScalar(char letter, std::string_view content) {
  switch (letter) {
    case 'b': return CachedValue(!content.empty() && (content[0] == 't' || content[0] == '1'));
    case 'd': {
      const auto value = ReadNumberText(content);
      if (!value) return CachedValue(WString(kUnreadable));
      return CachedValue(*value);
    }
    case 'i': {
      // A decimal number whose whole part is the value ("i:5.9" is 5), never
      // the digits in front of what is no number ("i:0x10", "i:1e20").
      const auto value = ReadNumberText(content);
      if (!value || std::trunc(*value) < INT32_MIN || std::trunc(*value) > INT32_MAX) {
        return CachedValue(WString(kUnreadable));
      }
      return CachedValue(std::trunc(*value) + 0.0);
    }
    case 'e':
    case 's': return CachedValue(Utf8ToWide(content));
    case 'n': return CachedValue(WString());
    default: return std::nullopt;
  }
}

bool HasPrefix(std::string_view text) { return text.size() >= 2 && text[1] == ':'; }

CellValue ReadCell(std::string_view line) {
  if (HasPrefix(line)) {
    if (auto value = ReadScalar(line[0], line.substr(2))) {
      switch (value->index()) {
        case 0: return std::get<double>(*value);
        case 1: return std::get<bool>(*value);
        default: return std::get<WString>(std::move(*value));
      }
    }
  }
  return Utf8ToWide(line);
}

CachedValue ReadMatrix(std::string_view content) {
  if (content.empty()) {
    DefaultLog(spdlog::level::err, "[RTDCache] Matrix missing dimensions line");
    return WString(kUnreadable);
  }
  const size_t end = content.find('\n');
  const std::string_view dimensions = content.substr(0, end);
  DefaultLog(spdlog::level::debug, "[RTDCache] Matrix dimensions line: '{}'", dimensions);
  const size_t comma = dimensions.find(',');
  if (comma == std::string_view::npos) {
    DefaultLog(spdlog::level::err, "[RTDCache] Matrix dimensions invalid format: '{}'", dimensions);
    return WString(kUnreadable);
  }
  const auto rows = ReadInteger(dimensions.substr(0, comma), 1, kExcelMaxRows);
  const auto columns = ReadInteger(dimensions.substr(comma + 1), 1, kExcelMaxColumns);
  if (!rows || !columns) {
    DefaultLog(spdlog::level::err, "[RTDCache] Matrix dimensions out of range: '{}'", dimensions);
    return WString(kUnreadable);
  }
  // No more rows than the cell lines present can fill.
  const std::string_view cells = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
  const std::int64_t lines = end == std::string_view::npos ? 0 : 1 + std::count(cells.begin(), cells.end(), '\n');
  const std::int64_t rowCount = std::min(*rows, (lines + *columns - 1) / *columns);
  if (rowCount == 0) {
    DefaultLog(spdlog::level::err, "[RTDCache] Matrix has no cell lines: '{}'", dimensions);
    return WString(kUnreadable);
  }
  DefaultLog(spdlog::level::debug, "[RTDCache] Matrix dimensions: {}x{}", *rows, *columns);
  CellGrid grid(static_cast<size_t>(rowCount), std::vector<CellValue>(static_cast<size_t>(*columns), 0.0));
  const std::int64_t limit = rowCount * *columns;
  std::int64_t k = 0;
  for (size_t start = 0; k < limit && start <= cells.size(); ++k) {
    const size_t stop = std::min(cells.find('\n', start), cells.size());
    const std::string_view line = cells.substr(start, stop - start);
    const auto row = static_cast<size_t>(k / *columns), column = static_cast<size_t>(k % *columns);
    if (DefaultLogs(spdlog::level::debug)) {
      DefaultLog(spdlog::level::debug, "[RTDCache] Cell[{},{}]: '{}'", row, column, LogPreview(line));
    }
    grid[row][column] = ReadCell(line);
    start = stop + 1;
  }
  DefaultLog(spdlog::level::debug, "[RTDCache] Successfully parsed matrix: {}x{} with {} cells", rowCount, *columns, k);
  return grid;
}

void LogBytes(std::string_view text) {
  DefaultLog(spdlog::level::debug, "[RTDCache] Processing value='{}' (len={})", LogPreview(text), text.size());
  const size_t shown = std::min<size_t>(text.size(), 20);
  for (size_t i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const char printable = byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '?';
    DefaultLog(spdlog::level::debug, "  byte[{}] = 0x{:02x} '{}'", i, byte, printable);
  }
}

}  // namespace

CachedValue ReadTypePrefixedValue(std::string_view text) {
  if (DefaultLogs(spdlog::level::debug)) LogBytes(text);
  if (!HasPrefix(text)) {
    DefaultLog(spdlog::level::debug, "[RTDCache] No type prefix, treating as string: {}", LogPreview(text));
    return Utf8ToWide(text);
  }
  const char letter = text[0];
  const std::string_view content = text.substr(2);
  DefaultLog(spdlog::level::debug, "[RTDCache] Type prefix detected: '{}', content length: {}", letter,
             content.size());
  if (letter == 'm') return ReadMatrix(content);
  if (auto value = ReadScalar(letter, content)) {
    if (DefaultLogs(spdlog::level::debug)) {
      DefaultLog(spdlog::level::debug, "[RTDCache] Parsed '{}' value: {}", letter,
                 LogPreview(DescribeCachedValue(*value)));
    }
    return std::move(*value);
  }
  DefaultLog(spdlog::level::debug, "[RTDCache] Unknown type '{}', treating as string", letter);
  return Utf8ToWide(text);
}

}  // namespace ombrel
