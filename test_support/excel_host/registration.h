#pragma once
// One xlfRegister the host accepted, and the parsing of its type text.
#include <optional>
#include <string>
#include <vector>

#include "test_support/excel_host/host_value.h"

namespace ombrel::host {

// A type text such as "Q", "QQQQQQQQQ$" or "A": one code for the result, one
// per argument (a letter, optionally followed by '%'), then flags.
struct TypeText {
  std::string result;                // "Q"
  std::vector<std::string> params;   // {"Q", "Q"}
  bool threadSafe = false;           // '$'
  bool volatileFn = false;           // '!'
  bool macroSheetEquivalent = false; // '#'
  bool clusterSafe = false;          // '&'
};
std::optional<TypeText> ParseTypeText(WStringView text);

struct Registration {
  double id = 0;                 // the register id returned to the add-in
  WString procedure;             // exported name
  WString typeText;
  WString functionText;          // the name in cells / for RUN
  WString argumentText;
  int macroType = 1;             // 1 worksheet function, 2 command, 0 hidden
  WString category;
  WString shortcut;
  WString helpTopic;
  WString functionHelp;
  std::vector<WString> argumentHelp;
  std::vector<Value> rawArgs;    // every argument as received, the module name first
  TypeText type;
  void* address = nullptr;       // GetProcAddress of the procedure

  bool IsCommand() const { return macroType == 2; }
};

// Case-insensitive comparison, as Excel compares names.
bool SameName(WStringView a, WStringView b);

}  // namespace ombrel::host
