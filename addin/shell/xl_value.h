#pragma once
// XLValue: one XLOPER12 and whether this object owns the memory it points to.
// Owning values hold buffers that XLValue allocated; borrowed views share the
// memory of a record Excel passed in and release nothing.
#include <cstddef>
#include <string>
#include <vector>

#include "addin/shell/addin_limits.h"
#include "addin/shell/cell_grid.h"
#include "addin/shell/excel_api.h"
#include "common/wide_text.h"

namespace ombrel {

class XLValue {
 public:
  XLValue();  // nil, owning
  explicit XLValue(double number);
  explicit XLValue(int integer);
  explicit XLValue(bool boolean);
  explicit XLValue(WStringView text);
  explicit XLValue(const WString& text) : XLValue(WStringView(text)) {}
  explicit XLValue(const WChar* text) : XLValue(WStringView(text)) {}
  // Any other pointer would silently become a boolean: records go through
  // View or Copy, narrow texts through FromUtf8.
  template <typename T>
  explicit XLValue(const T*) = delete;
  XLValue(std::nullptr_t) = delete;

  // A borrowed view of the record: shares its memory, releases nothing. Null
  // gives nil.
  static XLValue View(const XLOPER12* oper);
  // A deep, owning copy of the record. Null gives nil.
  static XLValue Copy(const XLOPER12* oper);

  XLValue(const XLValue& other);
  XLValue(XLValue&& other) noexcept;
  XLValue& operator=(const XLValue& other);
  XLValue& operator=(XLValue&& other) noexcept;
  ~XLValue();

  static XLValue FromUtf8(const std::string& utf8);
  static XLValue FromNumberGrid(const std::vector<std::vector<double>>& grid);
  static XLValue FromCellGrid(const CellGrid& grid);
  static XLValue Error(int code);

  std::uint32_t Type() const { return BaseType(m_xloper.xltype); }
  bool IsNumber() const { return Type() == xltypeNum; }
  bool IsString() const { return Type() == xltypeStr; }
  bool IsBool() const { return Type() == xltypeBool; }
  bool IsError() const { return Type() == xltypeErr; }
  bool IsMulti() const { return Type() == xltypeMulti; }
  bool IsNil() const { return Type() == xltypeNil; }
  bool IsMissing() const { return Type() == xltypeMissing; }
  bool Owns() const { return m_owns; }

  double AsNumber() const;
  int AsInt() const;
  bool AsBool() const;
  std::string AsString() const;
  WString AsWString() const;
  int ErrorCode() const;

  int Rows() const;
  int Cols() const;
  XLValue At(int row, int column) const;

  XLOPER12* Oper() { return &m_xloper; }
  const XLOPER12* Oper() const { return &m_xloper; }

 private:
  friend XLOPER12* ReturnTempString(WStringView text);
  friend struct XLValueBuilder;

  void Release() noexcept;
  void DeepCopyFrom(const XLOPER12* source);

  XLOPER12 m_xloper;
  bool m_owns = true;
};

// The text of an Excel error code ("#N/A" for 42), or empty for an unknown code.
WString ErrorText(int code);

// The error code a result text spells: an exact Excel error literal ("#N/A",
// "#NAME?" or "#NAME!", ...) or a text of at least seven units beginning
// "#ERROR:" (#VALUE!); -1 for any other text.
int ErrorLiteralCode(WStringView text);

}  // namespace ombrel
