#pragma once
// The names of the Excel functions this add-in calls and of Excel's return
// codes, for messages. Header-only, so that test support can use them too.
#include <string>

#include "addin/shell/excel_api.h"

namespace ombrel {

// "xlfRtd" for xlfRtd; null for a function number the add-in never calls.
inline const char* ExcelFunctionName(int xlfn) {
  switch (xlfn) {
    case xlFree: return "xlFree";
    case xlCoerce: return "xlCoerce";
    case xlGetName: return "xlGetName";
    case xlfNow: return "xlfNow";
    case xlfRegister: return "xlfRegister";
    case xlfGetDocument: return "xlfGetDocument";
    case xlfRtd: return "xlfRtd";
    case xlcRun: return "xlcRun";
    case xlcAlert: return "xlcAlert";
    case xlcMessage: return "xlcMessage";
    case xlcOnTime: return "xlcOnTime";
    default: return nullptr;
  }
}

// "xlretFailed" for 32; the names of several bits joined by "|"; a bit
// without a name as its number.
inline std::string ExcelReturnCodeName(int code) {
  if (code == xlretSuccess) return "xlretSuccess";
  static const struct {
    int bit;
    const char* name;
  } kBits[] = {{xlretAbort, "xlretAbort"},         {xlretInvXlfn, "xlretInvXlfn"},
               {xlretInvCount, "xlretInvCount"},   {xlretInvXloper, "xlretInvXloper"},
               {xlretStackOvfl, "xlretStackOvfl"}, {xlretFailed, "xlretFailed"},
               {xlretUncalced, "xlretUncalced"},   {xlretNotThreadSafe, "xlretNotThreadSafe"}};
  std::string names;
  int rest = code;
  for (const auto& b : kBits) {
    if ((code & b.bit) == 0) continue;
    names += (names.empty() ? "" : "|") + std::string(b.name);
    rest &= ~b.bit;
  }
  if (rest != 0) names += (names.empty() ? "" : "|") + std::to_string(rest);
  return names;
}

}  // namespace ombrel
