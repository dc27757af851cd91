#pragma once
// Keeps exceptions from crossing into Excel: runs `body`, and on an exception
// logs it (or traces it when even logging fails) and returns `fallback`.
#include <exception>
#include <string>

#include "addin/shell/logging_setup.h"
#include "common/platform.h"

namespace ombrel {

template <typename Result, typename Body>
Result GuardExport(const char* name, Result fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      ShellLogger()->error("Exception in {}: {}", name, e.what());
    } catch (...) {
      platform::DebugOutput((std::string("[XLL] Exception in ") + name + "\n").c_str());
    }
  } catch (...) {
    try {
      ShellLogger()->error("Unknown exception in {}", name);
    } catch (...) {
      platform::DebugOutput("[XLL] Unknown exception\n");
    }
  }
  return fallback;
}

}  // namespace ombrel
