/*
 * Converts between the host's Value, which owns its contents, and the C API's XLOPER12 records,
 * which point at raw memory. FromOper makes a deep copy and leaves the record alone; BuildOper
 * allocates what a record needs, and ReleaseOperMemory is its counterpart and must be given only
 * memory allocated that way. OperHolder keeps one built record and passes it on when moved. The
 * error table serves the lookups by code and by name.
 */
#include "test_support/excel_host/host_value.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/text_conversion.h"

namespace ombrel::host {

namespace {
// The longest text an Excel cell holds. NewText cuts longer text here, which also keeps the length
// within the XCHAR that stores it.
constexpr size_t kMaxText = 32767;

struct ErrorEntry {
  std::int32_t code;
  const char* name;
};
constexpr ErrorEntry kErrors[] = {{xlerrNull, "#NULL!"}, {xlerrDiv0, "#DIV/0!"}, {xlerrValue, "#VALUE!"},
                                  {xlerrRef, "#REF!"},   {xlerrName, "#NAME?"},  {xlerrNum, "#NUM!"},
                                  {xlerrNA, "#N/A"}};

// Makes a counted string: "abc" becomes four XCHARs, the number 3 and then the letters, with no
// terminator. Readers have to go by the count.
XCHAR* NewText(WStringView text) {
  const size_t n = std::min(text.size(), kMaxText);
  auto* buffer = new XCHAR[n + 1];
  buffer[0] = static_cast<XCHAR>(n);
  std::copy_n(text.data(), n, buffer + 1);
  return buffer;
}
}  // namespace

Value Value::Nil() { return Value{}; }

Value Value::Missing() {
  Value v;
  v.kind = Kind::Missing;
  v.rawType = xltypeMissing;
  return v;
}

Value Value::Num(double number) {
  Value v;
  v.kind = Kind::Number;
  v.number = number;
  v.rawType = xltypeNum;
  return v;
}

Value Value::Integer(std::int32_t value) {
  Value v;
  v.kind = Kind::Int;
  v.code = value;
  v.rawType = xltypeInt;
  return v;
}

Value Value::Str(WStringView text) {
  Value v;
  v.kind = Kind::Text;
  v.text = WString(text);
  v.rawType = xltypeStr;
  return v;
}

Value Value::Utf8(std::string_view text) { return Str(Utf8ToWide(text)); }

Value Value::Boolean(bool value) {
  Value v;
  v.kind = Kind::Bool;
  v.code = value ? 1 : 0;
  v.rawType = xltypeBool;
  return v;
}

Value Value::Err(std::int32_t code) {
  Value v;
  v.kind = Kind::Error;
  v.code = code;
  v.rawType = xltypeErr;
  return v;
}

// Cells are stored row by row. The resize makes their number match the shape, which BuildOper
// relies on when it indexes them: three cells given for 2 x 2 get a Nil fourth, and surplus ones
// are cut off.
Value Value::Array(std::int32_t rows, std::int32_t cols, std::vector<Value> cells) {
  Value v;
  v.kind = Kind::Array;
  v.rows = rows;
  v.cols = cols;
  v.cells = std::move(cells);
  v.cells.resize(static_cast<size_t>(rows) * static_cast<size_t>(cols));
  v.rawType = xltypeMulti;
  return v;
}

Value Value::CellRef(std::int32_t row, std::int32_t col) { return RangeRef(row, col, row, col); }

Value Value::RangeRef(std::int32_t row1, std::int32_t col1, std::int32_t row2, std::int32_t col2) {
  Value v;
  v.kind = Kind::SRef;
  // XLREF12 takes both rows first, then both columns, unlike the parameters.
  v.areas.push_back(XLREF12{row1, row2, col1, col2});
  v.rawType = xltypeSRef;
  return v;
}

Value Value::FromOper(const XLOPER12& oper) {
  Value v;
  v.rawType = oper.xltype;
  switch (BaseType(oper.xltype)) {
    case xltypeNum:
      v.kind = Kind::Number;
      v.number = oper.val.num;
      break;
    case xltypeStr:
      v.kind = Kind::Text;
      if (oper.val.str != nullptr) {
        const auto n = static_cast<std::uint16_t>(oper.val.str[0]);
        v.text.assign(oper.val.str + 1, n);
      }
      break;
    case xltypeBool:
      v.kind = Kind::Bool;
      v.code = oper.val.xbool != 0 ? 1 : 0;
      break;
    case xltypeErr:
      v.kind = Kind::Error;
      v.code = oper.val.err;
      break;
    case xltypeInt:
      v.kind = Kind::Int;
      v.code = oper.val.w;
      break;
    case xltypeMissing:
      v.kind = Kind::Missing;
      break;
    case xltypeNil:
      v.kind = Kind::Nil;
      break;
    case xltypeMulti: {
      v.kind = Kind::Array;
      v.rows = oper.val.array.rows;
      v.cols = oper.val.array.columns;
      if (v.rows > 0 && v.cols > 0 && oper.val.array.lparray != nullptr) {
        const size_t n = static_cast<size_t>(v.rows) * static_cast<size_t>(v.cols);
        v.cells.reserve(n);
        for (size_t i = 0; i < n; ++i) v.cells.push_back(FromOper(oper.val.array.lparray[i]));
      }
      break;
    }
    case xltypeSRef:
      v.kind = Kind::SRef;
      v.areas.push_back(oper.val.sref.ref);
      break;
    case xltypeRef:
      v.kind = Kind::Ref;
      v.sheet = oper.val.mref.idSheet;
      if (oper.val.mref.lpmref != nullptr) {
        const XLMREF12* m = oper.val.mref.lpmref;
        v.areas.assign(m->reftbl, m->reftbl + m->count);
      }
      break;
    default:
      v.kind = Kind::Other;
      break;
  }
  return v;
}

std::string Value::Utf8Text() const { return kind == Kind::Text ? WideToUtf8(text) : std::string(); }

// Compares only what matters for the kind; rawType, the full xltype of the source record, counts
// for Kind::Other alone. Two NaNs are equal here, so an unchanged NaN topic value does not mark
// cells in ExcelRtd::Connect.
bool Value::operator==(const Value& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::Number:
      return number == other.number || (std::isnan(number) && std::isnan(other.number));
    case Kind::Int:
    case Kind::Bool:
    case Kind::Error:
      return code == other.code;
    case Kind::Text:
      return text == other.text;
    case Kind::Array:
      return rows == other.rows && cols == other.cols && cells == other.cells;
    case Kind::Ref:
    case Kind::SRef:
      if (sheet != other.sheet || areas.size() != other.areas.size()) return false;
      for (size_t i = 0; i < areas.size(); ++i) {
        const XLREF12& a = areas[i];
        const XLREF12& b = other.areas[i];
        if (a.rwFirst != b.rwFirst || a.rwLast != b.rwLast || a.colFirst != b.colFirst || a.colLast != b.colLast)
          return false;
      }
      return true;
    case Kind::Other:
      return rawType == other.rawType;
    default:
      return true;
  }
}

// Overwrites `out` without releasing what it held, so it has to be a fresh or already released
// record. The caller then owns the allocated memory until ReleaseOperMemory.
void BuildOper(const Value& value, XLOPER12& out) {
  std::memset(&out, 0, sizeof out);
  switch (value.kind) {
    case Kind::Nil:
      out.xltype = xltypeNil;
      break;
    case Kind::Missing:
      out.xltype = xltypeMissing;
      break;
    case Kind::Number:
      out.xltype = xltypeNum;
      out.val.num = value.number;
      break;
    case Kind::Int:
      out.xltype = xltypeInt;
      out.val.w = value.code;
      break;
    case Kind::Bool:
      out.xltype = xltypeBool;
      out.val.xbool = value.code;
      break;
    case Kind::Error:
      out.xltype = xltypeErr;
      out.val.err = value.code;
      break;
    case Kind::Text:
      out.val.str = NewText(value.text);
      out.xltype = xltypeStr;
      break;
    case Kind::Array: {
      const size_t n = static_cast<size_t>(value.rows) * static_cast<size_t>(value.cols);
      // One element is allocated even for an empty array, so that lparray points at a real record;
      // HandedOutMemory tracks the array by that address.
      auto* cells = new XLOPER12[n == 0 ? 1 : n];
      for (size_t i = 0; i < n; ++i) {
        // Setting Nil in advance lets the handler below release all n cells, including those not
        // built yet when an allocation failed.
        cells[i].xltype = xltypeNil;
      }
      try {
        for (size_t i = 0; i < n; ++i) {
          // Arrays hold scalars only.
          if (value.cells[i].kind == Kind::Array) {
            cells[i].xltype = xltypeErr;
            cells[i].val.err = xlerrValue;
          } else {
            BuildOper(value.cells[i], cells[i]);
          }
        }
      } catch (...) {
        for (size_t i = 0; i < n; ++i) ReleaseOperMemory(cells[i]);
        delete[] cells;
        throw;
      }
      out.xltype = xltypeMulti;
      out.val.array.lparray = cells;
      out.val.array.rows = value.rows;
      out.val.array.columns = value.cols;
      break;
    }
    case Kind::SRef:
      out.xltype = xltypeSRef;
      out.val.sref.count = 1;
      if (!value.areas.empty()) out.val.sref.ref = value.areas.front();
      break;
    case Kind::Ref: {
      // At least one, so that n - 1 does not wrap below: no areas give the plain struct with count
      // 0, and three areas add room for two more.
      const size_t n = std::max<size_t>(value.areas.size(), 1);
      // XLMREF12 holds its areas inline after the count.
      const size_t bytes = sizeof(XLMREF12) + (n - 1) * sizeof(XLREF12);
      auto* raw = new unsigned char[bytes]();
      auto* mref = reinterpret_cast<XLMREF12*>(raw);
      mref->count = static_cast<std::uint16_t>(value.areas.size());
      std::copy(value.areas.begin(), value.areas.end(), mref->reftbl);
      out.xltype = xltypeRef;
      out.val.mref.lpmref = mref;
      out.val.mref.idSheet = value.sheet;
      break;
    }
    // A type that FromOper did not recognise has no contents to rebuild, so it goes out as nil.
    case Kind::Other:
      out.xltype = xltypeNil;
      break;
  }
}

// Frees an array's cells before the array itself. The record ends as Nil, so releasing it twice
// does nothing the second time. A copy of the record still holds the old pointers and must not be
// released as well.
void ReleaseOperMemory(XLOPER12& oper) noexcept {
  switch (BaseType(oper.xltype)) {
    case xltypeStr:
      delete[] oper.val.str;
      break;
    case xltypeMulti:
      if (oper.val.array.lparray != nullptr) {
        const size_t n = static_cast<size_t>(std::max(oper.val.array.rows, 0)) *
                         static_cast<size_t>(std::max(oper.val.array.columns, 0));
        for (size_t i = 0; i < n; ++i) ReleaseOperMemory(oper.val.array.lparray[i]);
        delete[] oper.val.array.lparray;
      }
      break;
    case xltypeRef:
      // Deleted as the unsigned char array that BuildOper allocated, not as an XLMREF12.
      delete[] reinterpret_cast<unsigned char*>(oper.val.mref.lpmref);
      break;
    default:
      break;
  }
  std::memset(&oper, 0, sizeof oper);
  oper.xltype = xltypeNil;
}

OperHolder::OperHolder(const Value& value) { BuildOper(value, m_oper); }

// The source is reset to Nil because both records would otherwise point at the same memory and
// release it twice.
OperHolder::OperHolder(OperHolder&& other) noexcept : m_oper(other.m_oper) {
  std::memset(&other.m_oper, 0, sizeof other.m_oper);
  other.m_oper.xltype = xltypeNil;
}

OperHolder& OperHolder::operator=(OperHolder&& other) noexcept {
  // Without this check, self-assignment would release the memory and then copy the emptied record.
  if (this != &other) {
    Release();
    m_oper = other.m_oper;
    std::memset(&other.m_oper, 0, sizeof other.m_oper);
    other.m_oper.xltype = xltypeNil;
  }
  return *this;
}

void OperHolder::Release() noexcept { ReleaseOperMemory(m_oper); }

std::string ErrorName(std::int32_t code) {
  for (const auto& e : kErrors)
    if (e.code == code) return e.name;
  return {};
}

// Ignores case, so "#n/a" gives xlerrNA. The name has to match in full, including the mark at its
// end; -1 stands for an unknown one, while ErrorName answers an unknown code with an empty string.
std::int32_t ErrorCodeFromName(std::string_view name) {
  std::string upper(name);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& e : kErrors)
    if (upper == e.name) return e.code;
  return -1;
}

}  // namespace ombrel::host
