/*
 * Passes the add-in's name and then the nine registration texts to xlfRegister, whose arguments go
 * by position.
 */
#include "addin/shell/excel_registration.h"

namespace ombrel {

ExcelResult RegisterWithExcel(const ExcelResult& xllName, const Registration& r) {
  return TryCallExcel(xlfRegister, xllName, r.procedure, r.typeText, r.functionText, r.argumentText, r.macroType,
                      r.category, r.shortcut, r.helpTopic, r.functionHelp);
}

}  // namespace ombrel
