/*
 * Converts host values between types as directed by a mask of xltype bits. Coerce first resolves a
 * reference through the CellSource, unless the mask accepts references, then returns the value
 * unchanged if its type is wanted. Otherwise it reduces an array to its first cell, or tries the
 * wanted types in a fixed order through Convert. Results carry an Excel return code, and a cell
 * not yet calculated is reported apart from a failed conversion.
 */
#include "test_support/excel_host/coerce.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text_conversion.h"
#include "test_support/excel_host/registration.h"

namespace ombrel::host {

namespace {
// The types accepted when no mask is given. The reference bits are left out, which is what makes
// Coerce resolve references by default.
constexpr std::uint32_t kValueTypes = xltypeNum | xltypeStr | xltypeBool | xltypeErr | xltypeMulti | xltypeNil | xltypeInt;

std::uint32_t TypeBit(const Value& v) {
  switch (v.kind) {
    case Kind::Number:
      return xltypeNum;
    case Kind::Text:
      return xltypeStr;
    case Kind::Bool:
      return xltypeBool;
    case Kind::Error:
      return xltypeErr;
    case Kind::Array:
      return xltypeMulti;
    case Kind::Nil:
      return xltypeNil;
    case Kind::Int:
      return xltypeInt;
    case Kind::Missing:
      return xltypeMissing;
    case Kind::Ref:
      return xltypeRef;
    case Kind::SRef:
      return xltypeSRef;
    default:
      return 0;
  }
}

// Gives nothing when the value has no numeric reading, as for errors, arrays, and empty or blank
// text. An empty cell counts as 0 and a true boolean as 1.
std::optional<double> ToNumber(const Value& v) {
  switch (v.kind) {
    case Kind::Number:
      return v.number;
    case Kind::Int:
      return static_cast<double>(v.code);
    case Kind::Bool:
      return v.code ? 1.0 : 0.0;
    case Kind::Nil:
      return 0.0;
    case Kind::Text: {
      const std::string text = v.Utf8Text();
      size_t start = text.find_first_not_of(" \t");
      size_t end = text.find_last_not_of(" \t");
      if (start == std::string::npos) return std::nullopt;
      const std::string trimmed = text.substr(start, end - start + 1);
      char* stop = nullptr;
      const double number = std::strtod(trimmed.c_str(), &stop);
      // The whole trimmed text must be used up: " 12.5 " gives 12.5, while "12abc" stops early and
      // is refused. Text that overflows, such as "1e999", becomes infinite and is refused too.
      if (stop != trimmed.c_str() + trimmed.size() || !std::isfinite(number)) return std::nullopt;
      return number;
    }
    default:
      return std::nullopt;
  }
}

// Expects exactly one type bit; a combination of bits matches no case and gives nothing.
std::optional<Value> Convert(const Value& v, std::uint32_t bit) {
  switch (bit) {
    case xltypeNum:
      if (auto n = ToNumber(v)) return Value::Num(*n);
      return std::nullopt;
    case xltypeInt:
      if (auto n = ToNumber(v)) {
        const double r = std::round(*n);
        // Halves round away from zero, so 2.5 becomes 3 and -2.5 becomes -3. The range is checked
        // before the cast, because casting a double that doesn't fit is undefined; 2147483647.5
        // rounds up to 2147483648 and is refused.
        if (r >= -2147483648.0 && r <= 2147483647.0) return Value::Integer(static_cast<std::int32_t>(r));
      }
      return std::nullopt;
    case xltypeStr:
      switch (v.kind) {
        case Kind::Text:
          return v;
        case Kind::Number:
          return Value::Utf8(GeneralNumberText(v.number));
        case Kind::Int:
          return Value::Utf8(std::to_string(v.code));
        case Kind::Bool:
          return Value::Utf8(v.code ? "TRUE" : "FALSE");
        case Kind::Nil:
          return Value::Str({});
        default:
          return std::nullopt;
      }
    case xltypeBool:
      switch (v.kind) {
        case Kind::Bool:
          return v;
        case Kind::Number:
          return Value::Boolean(v.number != 0);
        case Kind::Int:
          return Value::Boolean(v.code != 0);
        case Kind::Nil:
          return Value::Boolean(false);
        case Kind::Text:
          if (SameName(v.text, OMBREL_W("TRUE"))) return Value::Boolean(true);
          if (SameName(v.text, OMBREL_W("FALSE"))) return Value::Boolean(false);
          return std::nullopt;
        default:
          return std::nullopt;
      }
    case xltypeErr:
      if (v.kind == Kind::Error) return v;
      return std::nullopt;
    case xltypeNil:
      if (v.kind == Kind::Nil) return v;
      return std::nullopt;
    case xltypeMulti:
      // A single value becomes an array of one row and one column.
      return Value::Array(1, 1, {v});
    default:
      return std::nullopt;
  }
}

// The values a reference covers: one cell as itself, several as an array.
CoerceResult Dereference(const Value& ref, const CellSource* cells) {
  // Only a reference with exactly one area can be read, and only when a cell source was given.
  if (ref.areas.size() != 1 || cells == nullptr) return {xlretFailed, {}};
  const XLREF12& a = ref.areas.front();
  // Both ends are inclusive: rows 2 to 4 make 3 rows.
  const std::int32_t rows = a.rwLast - a.rwFirst + 1;
  const std::int32_t cols = a.colLast - a.colFirst + 1;
  if (rows <= 0 || cols <= 0) return {xlretFailed, {}};
  std::vector<Value> values;
  values.reserve(static_cast<size_t>(rows) * cols);
  // Cells are read row by row, the order in which they are handed to Value::Array.
  for (std::int32_t r = a.rwFirst; r <= a.rwLast; ++r) {
    for (std::int32_t c = a.colFirst; c <= a.colLast; ++c) {
      std::optional<Value> v = cells->CellValue(r, c);
      // One uncalculated cell fails the whole range, and the values read so far are dropped.
      if (!v) return {xlretUncalced, {}};
      values.push_back(std::move(*v));
    }
  }
  if (rows == 1 && cols == 1) return {xlretSuccess, std::move(values.front())};
  return {xlretSuccess, Value::Array(rows, cols, std::move(values))};
}
}  // namespace

std::string GeneralNumberText(double number) {
  // Fifteen significant digits hide binary rounding: 0.1 + 0.2 gives "0.3". Large numbers switch
  // to an exponent, so 1e20 gives "1E+20".
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15G", number);
  return buffer;
}

CoerceResult Coerce(const Value& source, std::optional<std::uint32_t> mask, const CellSource* cells) {
  Value value = source;
  if (source.kind == Kind::Ref || source.kind == Kind::SRef) {
    if (mask && (*mask & TypeBit(source)) != 0) return {xlretSuccess, source};
    CoerceResult deref = Dereference(source, cells);
    if (deref.code != xlretSuccess) return deref;
    value = std::move(deref.value);
  }
  const std::uint32_t wanted = mask.value_or(kValueTypes);
  // An exact type match comes before any conversion, so a boolean stays a boolean when both
  // numbers and booleans are wanted.
  if ((wanted & TypeBit(value)) != 0) return {xlretSuccess, value};
  // An array read as a scalar is its top-left cell.
  if (value.kind == Kind::Array) {
    if (value.cells.empty()) return {xlretFailed, {}};
    // The same mask applies to the cell: an array of 5 and 6 wanted as text gives "5".
    return Coerce(value.cells.front(), mask, cells);
  }
  // An error whose own type isn't wanted fails here; otherwise a mask with xltypeMulti would wrap
  // it in an array.
  if (value.kind == Kind::Error) return {xlretFailed, {}};
  // The order decides when several types are wanted. With numbers and booleans, the text "12"
  // becomes the number 12, while "TRUE" has no numeric reading and falls through to the boolean.
  for (std::uint32_t bit : {xltypeNum, xltypeInt, xltypeStr, xltypeBool, xltypeMulti, xltypeErr, xltypeNil}) {
    if ((wanted & bit) == 0) continue;
    if (auto converted = Convert(value, bit)) return {xlretSuccess, std::move(*converted)};
  }
  return {xlretFailed, {}};
}

}  // namespace ombrel::host
