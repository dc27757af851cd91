#pragma once
// Whole comparison of two Excel values for tests: the type, then the value
// (numbers, booleans, texts, error codes) and, for arrays, the shape and every
// cell.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "addin/shell/xl_value.h"
#include "common/text_conversion.h"

namespace ombrel::testing {

inline std::string DescribeXLValue(const XLValue& v) {
  switch (v.Type()) {
    case xltypeNum: return "number " + std::to_string(v.AsNumber());
    case xltypeInt: return "integer " + std::to_string(v.AsInt());
    case xltypeBool: return v.AsBool() ? "TRUE" : "FALSE";
    case xltypeStr: return "text '" + WideToUtf8(v.AsWString()) + "'";
    case xltypeErr: return "error " + std::to_string(v.ErrorCode());
    case xltypeMulti: return "array " + std::to_string(v.Rows()) + "x" + std::to_string(v.Cols());
    default: return "type " + std::to_string(v.Type());
  }
}

inline ::testing::AssertionResult SameScalar(const XLValue& actual, const XLValue& expected) {
  bool same = actual.Type() == expected.Type();
  if (same) {
    switch (actual.Type()) {
      case xltypeNum: same = actual.AsNumber() == expected.AsNumber(); break;
      case xltypeInt: same = actual.AsInt() == expected.AsInt(); break;
      case xltypeBool: same = actual.AsBool() == expected.AsBool(); break;
      case xltypeStr: same = actual.AsWString() == expected.AsWString(); break;
      case xltypeErr: same = actual.ErrorCode() == expected.ErrorCode(); break;
      default: break;
    }
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << DescribeXLValue(actual) << " where " << DescribeXLValue(expected)
                                       << " was expected";
}

// An array of `rows` x `columns` cells, row by row, built record by record
// (not through the add-in's own array builders, which tests check).
inline XLValue ArrayOf(int rows, int columns, std::initializer_list<XLValue> cells) {
  XLOPER12 nil{};
  nil.xltype = xltypeNil;
  std::vector<XLOPER12> records(static_cast<size_t>(rows) * static_cast<size_t>(columns), nil);
  size_t i = 0;
  for (const XLValue& cell : cells) records.at(i++) = *cell.Oper();
  XLOPER12 array{};
  array.xltype = xltypeMulti;
  array.val.array.rows = rows;
  array.val.array.columns = columns;
  array.val.array.lparray = records.data();
  return XLValue::Copy(&array);  // deep: the cells' texts too
}

// Succeeds when `actual` is `expected` in type, value and, for arrays, every cell.
inline ::testing::AssertionResult SameXLValue(const XLValue& actual, const XLValue& expected) {
  if (!actual.IsMulti() || !expected.IsMulti()) return SameScalar(actual, expected);
  if (actual.Rows() != expected.Rows() || actual.Cols() != expected.Cols()) {
    return ::testing::AssertionFailure() << DescribeXLValue(actual) << " where " << DescribeXLValue(expected)
                                         << " was expected";
  }
  for (int r = 0; r < actual.Rows(); ++r) {
    for (int c = 0; c < actual.Cols(); ++c) {
      ::testing::AssertionResult cell = SameScalar(actual.At(r, c), expected.At(r, c));
      if (!cell) return cell << " in cell (" << r << "," << c << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ombrel::testing
