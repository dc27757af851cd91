/*
 * Builds, copies, reads and frees the XLOPER12 records behind XLValue. Texts and cell arrays are
 * allocated with new[], and Release frees them with delete[], but only while m_owns is true.
 * Arrays are filled inside a CellArray, which cleans up if a step throws, and are then handed to
 * the value that will own them. Copying goes through DeepCopyFrom, so two owning values do not
 * share a text or cell buffer, while moving hands the buffer over. The As... readers check the
 * type first and throw on a mismatch.
 */
#include "addin/shell/xl_value.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/text_conversion.h"

namespace ombrel {

// Hands records built here to owning values.
struct XLValueBuilder {
  // A default XLValue is nil and owning, so overwriting its record leaks nothing. From here the
  // value frees the record's buffers, and the caller must not.
  static XLValue Adopt(const XLOPER12& record) {
    XLValue owner;
    owner.m_xloper = record;
    return owner;
  }
};

namespace {

XLOPER12 Nil() {
  XLOPER12 x;
  std::memset(&x, 0, sizeof x);
  x.xltype = xltypeNil;
  return x;
}

bool IsHighSurrogate(WChar c) { return c >= 0xD800 && c <= 0xDBFF; }

// Length of `text` cut to kMaxExcelText units without splitting a surrogate pair.
size_t CutLength(WStringView text) {
  if (text.size() <= kMaxExcelText) return text.size();
  size_t n = kMaxExcelText;
  // If the last kept unit is a high surrogate, its partner lies past the cut, so it is dropped too
  // and the length becomes kMaxExcelText - 1.
  if (IsHighSurrogate(text[n - 1])) --n;
  return n;
}

// A counted string of exactly length + 1 units.
XCHAR* NewCountedText(WStringView text) {
  const size_t n = CutLength(text);
  auto* buffer = new XCHAR[n + 1];
  // Unit 0 holds the length and no terminator follows the text: "#N/A" takes five units, a 4 and
  // then its four characters.
  buffer[0] = static_cast<XCHAR>(n);
  if (n > 0) std::memcpy(buffer + 1, text.data(), n * sizeof(XCHAR));
  return buffer;
}

size_t TextLength(const XCHAR* counted) { return static_cast<std::uint16_t>(counted[0]); }

// rows x columns of a record, without overflow; negative counts read as 0.
size_t CellCount(RW rows, COL columns) {
  if (rows <= 0 || columns <= 0) return 0;
  const auto r = static_cast<size_t>(rows), c = static_cast<size_t>(columns);
  // Dividing the limit, rather than multiplying the counts, keeps the test itself from wrapping.
  // Passing it also means that the byte size of r * c cells fits in size_t.
  if (r > std::numeric_limits<size_t>::max() / sizeof(XLOPER12) / c) throw std::bad_array_new_length();
  return r * c;
}

// Frees `count` cells that XLValue allocated, with their texts.
void DeleteCells(XLOPER12* cells, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) {
    // Text cells are the only ones with memory of their own here. Each cell's type is read, so all
    // of them must have been initialised.
    if (BaseType(cells[i].xltype) == xltypeStr) delete[] cells[i].val.str;
  }
  delete[] cells;
}

// An array being built: releases its cells and their texts unless handed over.
class CellArray {
 public:
  explicit CellArray(size_t count) : m_cells(new XLOPER12[count]), m_count(count) {
    // Starting every cell as nil lets the destructor run after a half-finished fill: it meets only
    // completed cells and nils.
    for (size_t i = 0; i < count; ++i) m_cells[i] = Nil();
  }
  CellArray(const CellArray&) = delete;
  CellArray& operator=(const CellArray&) = delete;
  ~CellArray() {
    if (m_cells != nullptr) DeleteCells(m_cells, m_count);
  }
  XLOPER12& operator[](size_t i) { return m_cells[i]; }
  XLOPER12* Release() { return std::exchange(m_cells, nullptr); }

 private:
  XLOPER12* m_cells;
  size_t m_count;
};

void SetText(XLOPER12& cell, WStringView text) {
  // The allocation comes before the type change. If it throws, the cell is not yet marked as text
  // and cleanup will not delete a stale pointer.
  cell.val.str = NewCountedText(text);
  cell.xltype = xltypeStr;
}

void SetError(XLOPER12& cell, int code) {
  cell.val.err = code;
  cell.xltype = xltypeErr;
}

}  // namespace

int ErrorLiteralCode(WStringView text) {
  struct Literal {
    const WChar* text;
    int code;
  };
  static const Literal kLiterals[] = {
      {OMBREL_W("#NULL!"), xlerrNull}, {OMBREL_W("#DIV/0!"), xlerrDiv0}, {OMBREL_W("#VALUE!"), xlerrValue},
      {OMBREL_W("#REF!"), xlerrRef},   {OMBREL_W("#NAME?"), xlerrName},  {OMBREL_W("#NAME!"), xlerrName},
      {OMBREL_W("#NUM!"), xlerrNum},   {OMBREL_W("#N/A"), xlerrNA},
  };
  for (const auto& literal : kLiterals) {
    // The match is exact and case-sensitive, so "#n/a" is ordinary text. Both "#NAME?" and
    // "#NAME!" give xlerrName, which ErrorText spells "#NAME?".
    if (text == literal.text) return literal.code;
  }
  if (text.size() >= 7 && text.compare(0, 7, OMBREL_W("#ERROR:")) == 0) return xlerrValue;
  // xlerrNull is 0, so callers must test for code >= 0, not for nonzero.
  return -1;
}

namespace {

template <typename Grid, typename SetCell>
XLValue BuildArray(const Grid& grid, SetCell setCell) {
  // The sizes are checked before they are narrowed to RW and COL, where a larger count would not
  // fit.
  if (grid.size() > static_cast<size_t>(std::numeric_limits<RW>::max()) ||
      (!grid.empty() && grid.front().size() > static_cast<size_t>(std::numeric_limits<COL>::max()))) {
    throw std::length_error("array too large for Excel");
  }
  const auto rows = static_cast<RW>(grid.size());
  // The first row sets the width. If it has 3 cells and the second has 5, the array is 2 x 3 and
  // the second row's last two cells are dropped.
  const auto columns = static_cast<COL>(grid.empty() ? 0 : grid.front().size());
  CellArray cells(CellCount(rows, columns));
  for (RW r = 0; r < rows; ++r) {
    const auto& row = grid[static_cast<size_t>(r)];
    // A short row leaves its missing cells nil.
    const size_t present = std::min(row.size(), static_cast<size_t>(columns));
    // Cells lie row by row: with 3 columns, row 1, column 2 goes to index 1 * 3 + 2 = 5.
    for (size_t c = 0; c < present; ++c) setCell(cells[static_cast<size_t>(r) * columns + c], row[c]);
  }
  XLOPER12 x = Nil();
  x.xltype = xltypeMulti;
  x.val.array.rows = rows;
  x.val.array.columns = columns;
  // Ownership leaves CellArray only after the fill, so a throw from setCell still frees all the
  // cells.
  x.val.array.lparray = cells.Release();
  return XLValueBuilder::Adopt(x);
}

}  // namespace

WString ErrorText(int code) {
  switch (code) {
    case xlerrNull: return OMBREL_W("#NULL!");
    case xlerrDiv0: return OMBREL_W("#DIV/0!");
    case xlerrValue: return OMBREL_W("#VALUE!");
    case xlerrRef: return OMBREL_W("#REF!");
    case xlerrName: return OMBREL_W("#NAME?");
    case xlerrNum: return OMBREL_W("#NUM!");
    case xlerrNA: return OMBREL_W("#N/A");
    default: return {};
  }
}

XLValue::XLValue() : m_xloper(Nil()) {}

XLValue::XLValue(double number) : m_xloper(Nil()) {
  m_xloper.xltype = xltypeNum;
  m_xloper.val.num = number;
}

XLValue::XLValue(int integer) : m_xloper(Nil()) {
  m_xloper.xltype = xltypeInt;
  m_xloper.val.w = integer;
}

XLValue::XLValue(bool boolean) : m_xloper(Nil()) {
  m_xloper.xltype = xltypeBool;
  m_xloper.val.xbool = boolean ? 1 : 0;
}

XLValue::XLValue(WStringView text) : m_xloper(Nil()) { SetText(m_xloper, text); }

XLValue XLValue::View(const XLOPER12* oper) {
  XLValue view;
  if (oper == nullptr) return view;
  // Only the record itself is copied. Its pointers still lead into the source's memory, so the
  // view must not outlive that.
  view.m_xloper = *oper;
  view.m_owns = false;
  return view;
}

XLValue XLValue::Copy(const XLOPER12* oper) {
  XLValue copy;
  if (oper != nullptr) copy.DeepCopyFrom(oper);
  return copy;
}

XLValue::XLValue(const XLValue& other) : m_xloper(Nil()) { DeepCopyFrom(&other.m_xloper); }

XLValue::XLValue(XLValue&& other) noexcept : m_xloper(other.m_xloper), m_owns(other.m_owns) {
  // The source becomes nil and non-owning, so the buffer has one owner and is freed once.
  other.m_xloper = Nil();
  other.m_owns = false;
}

XLValue& XLValue::operator=(const XLValue& other) {
  if (this != &other) {
    // Copying first means that a failed allocation leaves the old value intact.
    XLValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

XLValue& XLValue::operator=(XLValue&& other) noexcept {
  // Without this test, a self-move would free the buffer and leave the value nil.
  if (this == &other) return *this;
  Release();
  m_xloper = other.m_xloper;
  m_owns = other.m_owns;
  other.m_xloper = Nil();
  other.m_owns = false;
  return *this;
}

XLValue::~XLValue() { Release(); }

void XLValue::Release() noexcept {
  if (m_owns) {
    if (Type() == xltypeStr) {
      delete[] m_xloper.val.str;
    } else if (Type() == xltypeMulti && m_xloper.val.array.lparray != nullptr) {
      // The cell count is recomputed from the record, so code that edits an owned array through
      // Oper() must keep rows and columns as they were allocated.
      const RW rows = m_xloper.val.array.rows;
      const COL columns = m_xloper.val.array.columns;
      const size_t n = (rows > 0 && columns > 0) ? static_cast<size_t>(rows) * static_cast<size_t>(columns) : 0;
      DeleteCells(m_xloper.val.array.lparray, n);
    }
  }
  // m_owns is left as it was, so a caller that refills the record must set it as well.
  m_xloper = Nil();
}

// The new record is completed in x before the old one is released. A throw on the way therefore
// leaves this value unchanged.
void XLValue::DeepCopyFrom(const XLOPER12* source) {
  const std::uint32_t type = BaseType(source->xltype);
  XLOPER12 x = *source;
  x.xltype = type;
  if (type == xltypeStr) {
    x.val.str = source->val.str == nullptr
                    ? NewCountedText({})
                    : NewCountedText(WStringView(source->val.str + 1, TextLength(source->val.str)));
  } else if (type == xltypeMulti) {
    const size_t n = CellCount(source->val.array.rows, source->val.array.columns);
    CellArray cells(n);
    for (size_t i = 0; i < n; ++i) {
      const XLOPER12& from = source->val.array.lparray[i];
      const std::uint32_t cellType = BaseType(from.xltype);
      if (cellType == xltypeStr) {
        SetText(cells[i], from.val.str ? WStringView(from.val.str + 1, TextLength(from.val.str)) : WStringView());
      } else if (cellType != xltypeMulti) {
        cells[i] = from;
        cells[i].xltype = cellType;
      }
    }
    // With no cells the record gets a null pointer, and CellArray frees its own empty allocation.
    x.val.array.lparray = n ? cells.Release() : nullptr;
  }
  Release();
  m_xloper = x;
  m_owns = true;
}

XLValue XLValue::FromUtf8(const std::string& utf8) {
  // The text ends at the first NUL. Without one, nul is npos and substr keeps the whole string.
  const size_t nul = utf8.find('\0');
  return XLValue(Utf8ToWide(std::string_view(utf8).substr(0, nul)));
}

XLValue XLValue::FromNumberGrid(const std::vector<std::vector<double>>& grid) {
  return BuildArray(grid, [](XLOPER12& cell, double v) {
    cell.xltype = xltypeNum;
    cell.val.num = v;
  });
}

XLValue XLValue::FromCellGrid(const CellGrid& grid) {
  return BuildArray(grid, [](XLOPER12& cell, const CellValue& v) {
    // A valueless variant leaves its cell nil; std::get below would throw on it.
    if (v.valueless_by_exception()) return;
    if (const double* d = std::get_if<double>(&v)) {
      cell.xltype = xltypeNum;
      cell.val.num = *d;
    } else if (const bool* b = std::get_if<bool>(&v)) {
      cell.xltype = xltypeBool;
      cell.val.xbool = *b ? 1 : 0;
    } else {
      const WString& text = std::get<WString>(v);
      // Text that spells an error becomes a real error cell, so "#N/A" is stored as xlerrNA and
      // not as a string.
      const int code = ErrorLiteralCode(text);
      if (code >= 0) {
        SetError(cell, code);
      } else {
        SetText(cell, text);
      }
    }
  });
}

XLValue XLValue::Error(int code) {
  XLValue v;
  SetError(v.m_xloper, code);
  return v;
}

double XLValue::AsNumber() const {
  if (Type() == xltypeNum) return m_xloper.val.num;
  if (Type() == xltypeInt) return static_cast<double>(m_xloper.val.w);
  throw std::runtime_error("XLValue is not a number");
}

int XLValue::AsInt() const {
  if (Type() == xltypeInt) return m_xloper.val.w;
  if (Type() == xltypeNum) {
    // Truncation is toward zero: 2.9 gives 2 and -2.9 gives -2.
    const double t = std::trunc(m_xloper.val.num);
    // The negated form also catches NaN, which fails both comparisons and so throws before the
    // cast, where its conversion would be undefined.
    if (!(t >= static_cast<double>(std::numeric_limits<int>::min()) &&
          t <= static_cast<double>(std::numeric_limits<int>::max()))) {
      throw std::runtime_error("XLValue number is outside the integer range");
    }
    return static_cast<int>(t);
  }
  throw std::runtime_error("XLValue is not an integer");
}

bool XLValue::AsBool() const {
  if (Type() != xltypeBool) throw std::runtime_error("XLValue is not a boolean");
  return m_xloper.val.xbool != 0;
}

WString XLValue::AsWString() const {
  if (Type() != xltypeStr) throw std::runtime_error("XLValue is not a string");
  if (m_xloper.val.str == nullptr) return {};
  return WString(m_xloper.val.str + 1, TextLength(m_xloper.val.str));
}

std::string XLValue::AsString() const {
  WString text = AsWString();
  // Unlike AsWString, which keeps embedded NULs, this stops at the first one.
  const size_t nul = text.find(WChar(0));
  return WideToUtf8(WStringView(text).substr(0, nul));
}

int XLValue::ErrorCode() const {
  if (Type() != xltypeErr) throw std::runtime_error("XLValue is not an error");
  return m_xloper.val.err;
}

// Any value that is not an array counts as one row and one column, matching At, which accepts only
// (0, 0) for it.
int XLValue::Rows() const { return Type() == xltypeMulti ? m_xloper.val.array.rows : 1; }

int XLValue::Cols() const { return Type() == xltypeMulti ? m_xloper.val.array.columns : 1; }

XLValue XLValue::At(int row, int column) const {
  if (Type() == xltypeMulti) {
    if (row < 0 || column < 0 || row >= m_xloper.val.array.rows || column >= m_xloper.val.array.columns) {
      throw std::out_of_range("Index out of range");
    }
    const size_t index = static_cast<size_t>(row) * static_cast<size_t>(m_xloper.val.array.columns) +
                         static_cast<size_t>(column);
    // The cell is returned as a deep copy, so it stays valid after the array is gone.
    return Copy(&m_xloper.val.array.lparray[index]);
  }
  if (row != 0 || column != 0) throw std::out_of_range("Index out of range");
  return Copy(&m_xloper);
}

}  // namespace ombrel
