#pragma once
// xlfRegister of one export of the add-in.
#include "addin/shell/excel_call.h"

namespace ombrel {

struct Registration {
  const WChar* procedure;
  const WChar* typeText;
  const WChar* functionText;
  const WChar* argumentText;
  const WChar* macroType;
  const WChar* category;
  const WChar* shortcut;
  const WChar* helpTopic;
  const WChar* functionHelp;
};

// Registers `r` for the add-in whose xlGetName value is `xllName`.
ExcelResult RegisterWithExcel(const ExcelResult& xllName, const Registration& r);

// Whether Excel accepted a registration: success and a number (the register
// id). A refused registration is success with an error value.
inline bool RegistrationAccepted(const ExcelResult& result) { return result.Ok() && result.Type() == xltypeNum; }

// The add-in's own file name from Excel (xlGetName); check IsText() before use.
inline ExcelResult GetXllName() { return TryCallExcel(xlGetName); }

}  // namespace ombrel
