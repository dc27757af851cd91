/*
 * Turns one Excel value into the prefixed text of a request. EncodeRpcArgument sorts out null,
 * missing and empty values and arrays, and AppendScalar writes the rest, both for a single value
 * and for each array cell. Output is appended to one string, so an array grows in place behind its
 * header.
 */
#include "addin/external/rpc_argument.h"

#include <charconv>
#include <cmath>

#include "addin/shell/default_log.h"
#include "addin/shell/xl_value.h"
#include "common/number_text.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

// The longest value, -9223372036854775808, has 20 characters, so the buffer always suffices and
// the conversion's error code needs no test.
void AppendInteger(std::string& out, long long value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendNumber(std::string& out, double x) {
  if (!std::isfinite(x)) {
    // Infinities and NaN must be sorted out first. The range test then comes before the cast,
    // which is undefined for values that do not fit. 3.0 gives "i:3", 3.5 gives "d:3.5", and
    // 2147483648.0, one above the range, goes out as "d:".
    out += "e:#NUM!";  // Excel holds no such number
  } else if (std::floor(x) == x && x >= -2147483648.0 && x <= 2147483647.0) {
    out += "i:";
    AppendInteger(out, static_cast<long long>(x));
  } else {
    out += "d:";
    out += ShortestNumberText(x);
  }
}

// The two memory ownership flags share the field with the type; left in, they would make every
// comparison with a type constant fail.
std::uint32_t TypeOf(const XLOPER12& x) { return x.xltype & ~(xlbitXLFree | xlbitDLLFree); }

// A number, text, boolean or error; false for any other type.
bool AppendScalar(std::string& out, const XLOPER12& x) {
  switch (TypeOf(x)) {
    case xltypeNum:
      AppendNumber(out, x.val.num);
      return true;
    case xltypeStr:
      out += "s:";
      out += WideToUtf8(XLValue::View(&x).AsWString());
      return true;
    case xltypeBool:
      out += x.val.xbool != 0 ? "b:true" : "b:false";
      return true;
    case xltypeErr: {
      const WString literal = ErrorText(x.val.err);
      out += "e:";
      out += literal.empty() ? std::string("#ERROR") : WideToUtf8(literal);
      return true;
    }
    default:
      return false;
  }
}

// A row holding 1, "a" and an empty cell becomes "m:1,3", then "i:1", "s:a" and "n:" on lines of
// their own.
std::optional<std::string> EncodeArray(const XLOPER12& x) {
  const RW rows = x.val.array.rows;
  const COL columns = x.val.array.columns;
  std::string out = "m:";
  AppendInteger(out, rows);
  out += ',';
  AppendInteger(out, columns);
  if (rows <= 0 || columns <= 0 || x.val.array.lparray == nullptr) return out;
  for (RW r = 0; r < rows; ++r) {
    for (COL c = 0; c < columns; ++c) {
      // Widened before multiplying, so a large array does not overflow the 32-bit index types.
      const XLOPER12& cell = x.val.array.lparray[static_cast<size_t>(r) * static_cast<size_t>(columns) + c];
      out += '\n';
      const size_t start = out.size();
      if (!AppendScalar(out, cell)) out += "n:";
      // `start` lies behind the separator just written, so only the cell's own text is searched.
      if (TypeOf(cell) == xltypeStr && out.find('\n', start) != std::string::npos) {
        DefaultLog(spdlog::level::err,
                   "[ExternalRPC] Array cell ({}, {}) holds a line feed, which the request cannot carry", r + 1, c + 1);
        return std::nullopt;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> EncodeRpcArgument(const XLOPER12* value) {
  if (value == nullptr) return std::string("n:");
  const std::uint32_t type = TypeOf(*value);
  if (type == xltypeMulti) return EncodeArray(*value);
  if (type == xltypeMissing || type == xltypeNil) return std::string("n:");
  std::string out;
  if (AppendScalar(out, *value)) return out;
  DefaultLog(spdlog::level::warn, "Unsupported XLOPER12 type for external RPC: {}", value->xltype);
  return std::string("n:");
}

}  // namespace ombrel
