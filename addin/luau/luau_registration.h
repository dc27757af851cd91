#pragma once
// Registration of the script functions with Excel: every declared function
// gets the next free stub of its pool (STUB_LUAU_nnn for synchronous,
// STUB_LUAUX_nnn for asynchronous functions), bound in LuauStubRegistry and
// registered with xlfRegister under the function's own name.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "addin/luau/function_config.h"
#include "addin/shell/addin_limits.h"
#include "addin/shell/excel_call.h"
#include "common/wide_text.h"

namespace ombrel {

inline constexpr const WChar* kSyncTypeText = OMBREL_W("QQQQQQQQQ$");
inline constexpr const WChar* kAsyncTypeText = OMBREL_W("QQQQQQQQQ");

// "STUB_LUAU_001" for (1, false), "STUB_LUAUX_017" for (17, true); empty
// outside 1 .. kStubsPerFamily.
std::string MakeStubName(int index, bool async);

// Registers the functions of the published engine for the add-in `xllName`
// (xlGetName's answer, which start-up asks once); true when at least one
// function was registered. Runs on Excel's main thread while the add-in opens.
bool RegisterLuauFunctions(const ExcelResult& xllName);

// The same for a list of names (ascending byte order) and their lookup.
using FunctionConfigLookup = std::function<std::optional<FunctionConfig>(const std::string& name)>;
bool RegisterLuauFunctions(const std::vector<std::string>& names, const FunctionConfigLookup& lookup,
                           const ExcelResult& xllName);

// UTF-16 of a UTF-8 text; a text that is not valid UTF-8 gives an empty text.
WString StrictUtf8ToWide(const std::string& utf8);

}  // namespace ombrel
