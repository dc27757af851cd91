#pragma once
// Host-side value: a plain, deep, comparable form of one XLOPER12, used for
// recorded call arguments, workbook cells and function results.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "addin/shell/excel_api.h"
#include "common/wide_text.h"

namespace ombrel::host {

enum class Kind { Nil, Missing, Number, Int, Text, Bool, Error, Array, Ref, SRef, Other };

struct Value {
  Kind kind = Kind::Nil;
  double number = 0;       // Number
  std::int32_t code = 0;   // Int value, Bool 0/1, Error code
  WString text;            // Text
  std::int32_t rows = 0;   // Array
  std::int32_t cols = 0;
  std::vector<Value> cells;          // Array, row by row
  std::vector<XLREF12> areas;        // Ref and SRef (zero-based rows and columns)
  IDSHEET sheet = 0;                 // Ref
  std::uint32_t rawType = xltypeNil; // xltype as received, memory bits included

  static Value Nil();
  static Value Missing();
  static Value Num(double number);
  static Value Integer(std::int32_t value);
  static Value Str(WStringView text);
  static Value Utf8(std::string_view text);
  static Value Boolean(bool value);
  static Value Err(std::int32_t code);
  static Value Array(std::int32_t rows, std::int32_t cols, std::vector<Value> cells);
  static Value CellRef(std::int32_t row, std::int32_t col);
  static Value RangeRef(std::int32_t row1, std::int32_t col1, std::int32_t row2, std::int32_t col2);

  // Deep copy of an Excel record (its lengths and pointers are trusted).
  static Value FromOper(const XLOPER12& oper);

  bool IsText() const { return kind == Kind::Text; }
  std::string Utf8Text() const;  // the text as UTF-8; empty for other kinds
  const Value& At(std::int32_t row, std::int32_t col) const { return cells.at(static_cast<size_t>(row) * cols + col); }

  // Content equality (rawType and memory bits are not compared).
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }
};

// An XLOPER12 built from a Value with memory owned by this object and no memory
// bits: how the host passes arguments to the add-in's functions.
class OperHolder {
 public:
  OperHolder() { m_oper.xltype = xltypeMissing; }
  explicit OperHolder(const Value& value);
  OperHolder(const OperHolder&) = delete;
  OperHolder& operator=(const OperHolder&) = delete;
  OperHolder(OperHolder&& other) noexcept;
  OperHolder& operator=(OperHolder&& other) noexcept;
  ~OperHolder() { Release(); }

  XLOPER12* Oper() { return &m_oper; }

 private:
  void Release() noexcept;
  XLOPER12 m_oper{};
};

// Fills `out` from `value`; text and arrays get buffers from new[] that the
// caller releases with ReleaseOperMemory. Texts longer than 32767 units are cut.
void BuildOper(const Value& value, XLOPER12& out);
void ReleaseOperMemory(XLOPER12& oper) noexcept;

// Excel error text of a code ("#N/A"), or empty for an unknown code.
std::string ErrorName(std::int32_t code);
// The code of an Excel error text, or -1.
std::int32_t ErrorCodeFromName(std::string_view name);

}  // namespace ombrel::host
