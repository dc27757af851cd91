#pragma once
// Typed calls into Excel. Arguments become XLValue temporaries owned by the
// call; Excel's result is owned by an ExcelResult, which hands it back with
// xlFree. A failed call leaves no result to free.
#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "addin/shell/excel_api.h"
#include "addin/shell/xl_value.h"

namespace ombrel {

// An argument Excel should see as omitted.
struct Missing {};

// "Excel call xlfRtd failed with code 32: xlretFailed".
class ExcelCallError : public std::runtime_error {
 public:
  ExcelCallError(int function, int code);
  int Code() const { return m_code; }
  int Function() const { return m_function; }

 private:
  int m_function;
  int m_code;
};

// A value Excel returned; released with xlFree when it goes.
class ExcelResult {
 public:
  ExcelResult() = default;
  ExcelResult(const ExcelResult&) = delete;
  ExcelResult& operator=(const ExcelResult&) = delete;
  ExcelResult(ExcelResult&& other) noexcept;
  ExcelResult& operator=(ExcelResult&& other) noexcept;
  ~ExcelResult() { Free(); }

  int Code() const { return m_code; }
  bool Ok() const { return m_code == xlretSuccess; }
  // The value as a borrowed view; nil when the call failed.
  XLValue View() const { return XLValue::View(Ok() ? &m_oper : nullptr); }
  const XLOPER12& Oper() const { return m_oper; }
  std::uint32_t Type() const { return Ok() ? BaseType(m_oper.xltype) : xltypeNil; }
  bool IsText() const { return Type() == xltypeStr && m_oper.val.str != nullptr; }

  // Calls Excel; keeps the result when the call succeeded.
  static ExcelResult Call(int xlfn, int count, LPXLOPER12 const* opers);

 private:
  void Free() noexcept;

  XLOPER12 m_oper{};
  int m_code = xlretFailed;
};

// What a call's result says, for a log line: "code 32: xlretFailed", "code 0, #VALUE!".
std::string DescribeResult(const ExcelResult& result);

namespace detail {
inline XLValue ToExcelArg(double v) { return XLValue(v); }
inline XLValue ToExcelArg(int v) { return XLValue(v); }
inline XLValue ToExcelArg(bool v) { return XLValue(v); }
inline XLValue ToExcelArg(WStringView v) { return XLValue(v); }
inline XLValue ToExcelArg(const WString& v) { return XLValue(v); }
inline XLValue ToExcelArg(const WChar* v) { return XLValue(WStringView(v)); }
inline XLValue ToExcelArg(const XLValue& v) { return XLValue::View(v.Oper()); }
inline XLValue ToExcelArg(const XLOPER12* v) { return XLValue::View(v); }
inline XLValue ToExcelArg(const ExcelResult& v) { return v.View(); }
XLValue ToExcelArg(Missing);
}  // namespace detail

// Calls Excel with the arguments; the return code is in the result.
template <typename... Args>
ExcelResult TryCallExcel(int xlfn, const Args&... args) {
  std::array<XLValue, sizeof...(Args)> values{detail::ToExcelArg(args)...};
  std::array<LPXLOPER12, sizeof...(Args) == 0 ? 1 : sizeof...(Args)> opers{};
  for (size_t i = 0; i < values.size(); ++i) opers[i] = values[i].Oper();
  return ExcelResult::Call(xlfn, static_cast<int>(sizeof...(Args)), opers.data());
}

// Calls Excel with the arguments; a return code other than success throws.
template <typename... Args>
ExcelResult CallExcel(int xlfn, const Args&... args) {
  ExcelResult result = TryCallExcel(xlfn, args...);
  if (!result.Ok()) throw ExcelCallError(xlfn, result.Code());
  return result;
}

}  // namespace ombrel
