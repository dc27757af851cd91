/*
 * Keeps the stub bindings in a map behind one mutex, and advances the generation on each Register
 * so that callers can tell when a looked-up name may be stale.
 */
#include "addin/luau/luau_stub_registry.h"

#include "common/text_conversion.h"
#include "spdlog/spdlog.h"

namespace ombrel {

LuauStubRegistry& LuauStubRegistry::Instance() {
  static LuauStubRegistry registry;
  return registry;
}

void LuauStubRegistry::Register(const std::string& stubName, const WString& functionName) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stubMap[stubName] = functionName;
  // Advanced after the map has changed and still under the lock, even when the same name is bound
  // again.
  m_generation.fetch_add(1, std::memory_order_acq_rel);
  spdlog::default_logger_raw()->debug("Registered Luau stub {} -> {}", stubName, WideToUtf8(functionName));
}

WString LuauStubRegistry::Lookup(const std::string& stubName) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_stubMap.find(stubName);
  return it == m_stubMap.end() ? WString() : it->second;
}

}  // namespace ombrel
