/*
 * Makes the calls into Excel and turns their outcome into owned results, exceptions and log text.
 * Call fills the record and its return code together, and that code doubles as the ownership mark:
 * Free hands the record back only while it says success. Moving a result therefore leaves its
 * source marked as failed.
 */
#include "addin/shell/excel_call.h"

#include <cstring>

#include "addin/shell/excel_names.h"
#include "common/text_conversion.h"
#include "fmt/format.h"

namespace ombrel {

namespace {

std::string FunctionText(int xlfn) {
  const char* name = ExcelFunctionName(xlfn);
  return name != nullptr ? std::string(name) : fmt::format("function {}", xlfn);
}

std::string CodeText(int code) { return fmt::format("code {}: {}", code, ExcelReturnCodeName(code)); }

}  // namespace

ExcelCallError::ExcelCallError(int function, int code)
    : std::runtime_error(fmt::format("Excel call {} failed with {}", FunctionText(function), CodeText(code))),
      m_function(function),
      m_code(code) {}

// The record's pointers are copied as they are, so without this mark both objects would free the
// same Excel memory.
ExcelResult::ExcelResult(ExcelResult&& other) noexcept : m_oper(other.m_oper), m_code(other.m_code) {
  other.m_code = xlretFailed;
}

ExcelResult& ExcelResult::operator=(ExcelResult&& other) noexcept {
  if (this != &other) {
    Free();
    m_oper = other.m_oper;
    m_code = std::exchange(other.m_code, xlretFailed);
  }
  return *this;
}

ExcelResult ExcelResult::Call(int xlfn, int count, LPXLOPER12 const* opers) {
  ExcelResult result;
  std::memset(&result.m_oper, 0, sizeof result.m_oper);
  result.m_oper.xltype = xltypeNil;
  result.m_code = excel::Excel12v(xlfn, &result.m_oper, count, opers);
  return result;
}

void ExcelResult::Free() noexcept {
  if (m_code != xlretSuccess) return;
  // Cleared before the call, so a second Free returns at once.
  m_code = xlretFailed;
  LPXLOPER12 arg = &m_oper;
  excel::Excel12v(xlFree, nullptr, 1, &arg);
}

std::string DescribeResult(const ExcelResult& result) {
  if (!result.Ok()) return CodeText(result.Code());
  // A success code can still carry an error value, so the two are reported apart.
  if (result.Type() == xltypeErr) return fmt::format("code 0, {}", WideToUtf8(ErrorText(result.Oper().val.err)));
  return fmt::format("code 0, a value of type {}", result.Type());
}

namespace detail {
XLValue ToExcelArg(Missing) {
  XLOPER12 missing{};
  missing.xltype = xltypeMissing;
  return XLValue::Copy(&missing);
}
}  // namespace detail

}  // namespace ombrel
