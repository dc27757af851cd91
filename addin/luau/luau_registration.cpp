#include "addin/luau/luau_registration.h"

#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_stub_registry.h"
#include "addin/shell/excel_call.h"
#include "addin/shell/excel_registration.h"
#include "addin/shell/logging_setup.h"
#include "addin/shell/stub_family.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

// Walks the text one sequence at a time: the lead byte gives the number of continuation bytes and
// the smallest code point that length may carry. E2 82 AC, for example, starts with 2, becomes
// 0x82 after the second byte and 0x20AC after the third, which is above the minimum of 0x800.
bool IsValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      // Reached by stray continuation bytes, by C0 and C1, which could only start overlong forms,
      // and by F5 and above, which lie past U+10FFFF.
      return false;
    }
    // A sequence needs extra + 1 bytes, so E2 82 at the end of the text (2 bytes left, extra 2) is
    // refused before p[2] is read.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates (ED A0 80 is U+D800)
    // and values past the Unicode range (F4 90 80 80 is 0x110000).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace

WString StrictUtf8ToWide(const std::string& utf8) {
  if (utf8.empty() || !IsValidUtf8(utf8)) return {};
  return Utf8ToWide(utf8);
}

std::string MakeStubName(int index, bool async) {
  const char* name = StubName(async ? StubFamily::LuauAsync : StubFamily::Luau, index);
  return name != nullptr ? name : std::string();
}

bool RegisterLuauFunctions(const std::vector<std::string>& names, const FunctionConfigLookup& lookup,
                           const ExcelResult& xllName) {
  auto log = ShellLogger();
  if (names.empty()) {
    log->warn("No Luau functions found to register with Excel");
    return false;
  }
  log->debug("Registering {} Luau functions with Excel", names.size());

  if (!xllName.IsText()) {
    log->error("Failed to get XLL name for Luau function registration");
    return false;
  }

  int nextSync = 1;
  int nextAsync = 1;
  size_t registered = 0;
  for (const std::string& name : names) {
    const std::optional<FunctionConfig> config = lookup(name);
    if (!config) {
      log->warn("Skipping function {} - no metadata found", name);
      continue;
    }
    const bool async = config->execution_type == "async";
    int& counter = async ? nextAsync : nextSync;
    if (counter > kStubsPerFamily) {
      log->error("Exceeded maximum number of {} Luau function stubs ({})", async ? "async" : "sync",
                 kStubsPerFamily);
      break;
    }
    const std::string stubName = MakeStubName(counter, async);
    const WString wideName = StrictUtf8ToWide(config->name);
    LuauStubRegistry::Instance().Register(stubName, wideName);

    size_t used = config->parameters.size();
    if (used > static_cast<size_t>(kStubArguments)) {
      log->warn("Function {} has {} parameters, limiting to {}", name, used, kStubArguments);
      used = kStubArguments;
    }
    WString argumentText;
    for (size_t i = 0; i < used; ++i) {
      if (i > 0) argumentText += OMBREL_W(',');
      argumentText += StrictUtf8ToWide(config->parameters[i].name);
    }

    std::vector<XLValue> args;
    args.reserve(11 + used);
    args.push_back(xllName.View());
    args.emplace_back(StrictUtf8ToWide(stubName));
    args.emplace_back(WStringView(async ? kAsyncTypeText : kSyncTypeText));
    args.emplace_back(wideName);
    args.emplace_back(argumentText);
    args.emplace_back(WStringView(OMBREL_W("1")));
    args.emplace_back(StrictUtf8ToWide(config->category));
    args.emplace_back(WStringView());
    args.emplace_back(WStringView());
    args.emplace_back(StrictUtf8ToWide(config->description));
    for (size_t i = 0; i < used; ++i) args.emplace_back(StrictUtf8ToWide(config->parameters[i].description));
    args.emplace_back(WStringView());

    std::vector<LPXLOPER12> opers;
    opers.reserve(args.size());
    for (XLValue& arg : args) opers.push_back(arg.Oper());
    // Excel's answer is released when `result` goes. A registration Excel
    // refuses still returns success, with an error value: only a number (the
    // registration's id) counts as done.
    const ExcelResult result = ExcelResult::Call(xlfRegister, static_cast<int>(opers.size()), opers.data());
    if (!result.Ok() || result.Type() != xltypeNum) {
      log->error("Failed to register Luau function: {}", name);
      continue;
    }
    log->debug("Registered {} Luau function: {} -> {}", async ? "async" : "sync", name, stubName);
    ++registered;
    ++counter;
  }

  log->info("Registered {} of {} Luau functions with Excel", registered, names.size());
  return registered > 0;
}

bool RegisterLuauFunctions(const ExcelResult& xllName) {
  LuauEngine* engine = g_luau_engine.load();
  if (engine == nullptr) {
    ShellLogger()->error("Cannot register Luau functions: global bridge not initialized");
    return false;
  }
  return RegisterLuauFunctions(engine->GetRegisteredFunctionNames(),
                               [engine](const std::string& name) -> std::optional<FunctionConfig> {
                                 const FunctionConfig* config = engine->FindFunctionConfig(name);
                                 if (config == nullptr) return std::nullopt;
                                 return *config;
                               },
                               xllName);
}

}  // namespace ombrel
