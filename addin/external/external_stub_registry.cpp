/*
 * Keeps one process-wide map from stub name to binding, with a mutex around both writing and
 * reading it.
 */
#include "addin/external/external_stub_registry.h"

#include "addin/shell/default_log.h"
#include "common/text_conversion.h"

namespace ombrel {

ExternalStubRegistry& ExternalStubRegistry::Instance() {
  static ExternalStubRegistry instance;
  return instance;
}

void ExternalStubRegistry::Register(const std::string& stubName, const WString& function, const WString& process) {
  {
    // The inner block releases the mutex before the text conversion and logging, so neither holds
    // up a lookup.
    std::lock_guard lock(m_mutex);
    m_bindings.insert_or_assign(stubName, ExternalBinding{function, process});
  }
  if (process.empty()) {
    DefaultLog(spdlog::level::debug, "Registered stub {} -> {}", stubName, WideToUtf8(function));
  } else {
    DefaultLog(spdlog::level::debug, "Registered stub {} -> {} (process: {})", stubName, WideToUtf8(function),
               WideToUtf8(process));
  }
}

ExternalBinding ExternalStubRegistry::Lookup(const std::string& stubName) {
  std::lock_guard lock(m_mutex);
  const auto it = m_bindings.find(stubName);
  // The copy is made while the lock is held, so a later Register cannot change what the caller
  // works with.
  return it != m_bindings.end() ? it->second : ExternalBinding{};
}

}  // namespace ombrel
