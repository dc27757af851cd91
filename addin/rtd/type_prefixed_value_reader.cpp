/*
 * Decodes a text made of a letter, a colon and content into a number, boolean, text or grid. The
 * entry point splits off the letter and hands 'm' to the matrix reader and the rest to the scalar
 * reader, which the matrix reader uses again for its cells. Two failures are kept apart: a known
 * letter with bad content gives the text "#VALUE!", while an unknown letter gives nothing, so the
 * caller keeps the whole text, prefix included. No state is kept between calls.
 */
#include "addin/rtd/type_prefixed_value_reader.h"

#include <algorithm>
#include <optional>

#include "addin/shell/addin_limits.h"
#include "addin/shell/default_log.h"
#include "common/boolean_text.h"
#include "common/log_preview.h"
#include "common/number_text.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

constexpr WStringView kUnreadable = OMBREL_W("#VALUE!");

// A count of a matrix's dimension line: decimal digits alone (no sign, no
// blank), from 1 to max. Nothing for no digit or a byte other than a digit;
// `outOfRange` tells a count of digits that lies outside.
std::optional<std::int64_t> ReadCount(std::string_view s, std::int64_t max, bool& outOfRange) {
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Growth stops once the value passes max, so a digit run of any length can't overflow, while
    // the loop still checks the remaining bytes. With max 16384, "9999999" stops at 99999 and is
    // out of range, but "9999999x" is no count at all.
    if (value <= max) value = value * 10 + (c - '0');
  }
  if (value < 1 || value > max) {
    outOfRange = true;
    return std::nullopt;
  }
  return value;
}

// One value of the letters b, d, i, e, s, n; nothing for another letter.
std::optional<CachedValue> ReadScalar(char letter, std::string_view content) {
  switch (letter) {
    case 'b': {
      const auto value = ReadBooleanText(content);
      // Text rather than nullopt: on nullopt the callers keep the raw text, so "b:maybe" would
      // appear as it stands.
      if (!value) return CachedValue(WString(kUnreadable));
      return CachedValue(*value);
    }
    case 'd': {
      const auto value = ReadNumberText(content);
      if (!value) return CachedValue(WString(kUnreadable));
      return CachedValue(*value);
    }
    case 'i': {
      // A decimal number whose whole part is the value ("i:5.9" is 5), never
      // the digits in front of what is no number ("i:0x10", "i:1e20").
      const auto value = ReadWholePartText(content);
      if (!value) return CachedValue(WString(kUnreadable));
      return CachedValue(static_cast<double>(*value));
    }
    case 'e':
    case 's': return CachedValue(Utf8ToWide(content));
    case 'n': return CachedValue(WString());
    default: return std::nullopt;
  }
}

bool HasPrefix(std::string_view text) { return text.size() >= 2 && text[1] == ':'; }

// ReadScalar knows no 'm', so a nested "m:1,1" stays literal text, like a line with an unknown
// letter or no prefix. The default case is text, since ReadScalar makes no grid.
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
  DefaultLog(spdlog::level::debug, "[RTDCache] Matrix dimensions line: '{}'", LogPreview(dimensions));
  const size_t comma = dimensions.find(',');
  bool outOfRange = false;
  const auto rows = comma == std::string_view::npos
                        ? std::nullopt
                        : ReadCount(dimensions.substr(0, comma), kExcelMaxRows, outOfRange);
  // Columns are read only after valid rows, so outOfRange describes the first bad count: "0,x" is
  // logged as out of range, "3" and "2,3,4" as invalid format.
  const auto columns = rows ? ReadCount(dimensions.substr(comma + 1), kExcelMaxColumns, outOfRange) : std::nullopt;
  if (!rows || !columns) {
    if (outOfRange) {
      DefaultLog(spdlog::level::err, "[RTDCache] Matrix dimensions out of range: '{}'", LogPreview(dimensions));
    } else {
      DefaultLog(spdlog::level::err, "[RTDCache] Matrix dimensions invalid format: '{}'", LogPreview(dimensions));
    }
    return WString(kUnreadable);
  }
  DefaultLog(spdlog::level::debug, "[RTDCache] Matrix dimensions: {}x{}", *rows, *columns);
  // Exactly one line a cell, and at most one line feed after the last; so
  // the grid is never larger than the text.
  std::string_view cells = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
  // Both factors are bounded by now, so the product is at most 2^34 and can't overflow. The full
  // 1048576 rows pass with 4 columns (4194304 cells, the limit) and are refused with 5.
  const std::int64_t count = *rows * *columns;
  if (count > kMaxArrayCells) {
    DefaultLog(spdlog::level::err, "[RTDCache] Matrix {}x{} has more than the {} cells of an array result", *rows,
               *columns, kMaxArrayCells);
    return WString(kUnreadable);
  }
  std::int64_t lines = end == std::string_view::npos ? 0 : 1 + std::count(cells.begin(), cells.end(), '\n');
  // Drops a closing line feed only when it makes one line too many. For 1,2 the cells "i:1\ni:2\n"
  // count 3 lines and lose the last feed, but "i:1\n" counts 2 and keeps it, which makes the
  // second cell empty text. back() is valid, since count is at least 1 and two lines need a line
  // feed.
  if (lines == count + 1 && cells.back() == '\n') {
    cells.remove_suffix(1);
    --lines;
  }
  if (lines != count) {
    // A line feed after the last cell ends it and starts no line of its own.
    const std::int64_t got = !cells.empty() && cells.back() == '\n' ? lines - 1 : lines;
    DefaultLog(spdlog::level::err, "[RTDCache] Matrix {}x{} needs {} cell lines, got {}", *rows, *columns, count,
               got);
    return WString(kUnreadable);
  }
  CellGrid grid(static_cast<size_t>(*rows), std::vector<CellValue>(static_cast<size_t>(*columns), 0.0));
  const bool logCells = DefaultLogs(spdlog::level::debug);
  size_t start = 0;
  for (size_t row = 0; row < grid.size(); ++row) {
    for (size_t column = 0; column < grid[row].size(); ++column) {
      // The last cell has no line feed, so find gives npos and the end of the text is used. After
      // it, start lies past the end, where substr would throw; the check of lines against count
      // keeps the loop from getting there.
      const size_t stop = std::min(cells.find('\n', start), cells.size());
      const std::string_view line = cells.substr(start, stop - start);
      if (logCells) DefaultLog(spdlog::level::debug, "[RTDCache] Cell[{},{}]: '{}'", row, column, LogPreview(line));
      grid[row][column] = ReadCell(line);
      start = stop + 1;
    }
  }
  DefaultLog(spdlog::level::debug, "[RTDCache] Successfully parsed matrix: {}x{} with {} cells", *rows, *columns,
             count);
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
  // Letters are compared exactly, so "M:1,1" or "I:5" is an unknown type and comes back whole.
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
