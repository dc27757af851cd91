#pragma once
// Binds each exported Luau stub ("STUB_LUAU_001", "STUB_LUAUX_017") to the
// name of the script function it serves.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/wide_text.h"

namespace ombrel {

class LuauStubRegistry {
 public:
  static LuauStubRegistry& Instance();

  // Binds the stub, replacing an earlier binding of it.
  void Register(const std::string& stubName, const WString& functionName);
  // A copy of the bound function name, or empty text.
  WString Lookup(const std::string& stubName);
  // Changes with every Register, so callers may keep what Lookup gave them
  // while it stays the same.
  std::uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }

 private:
  LuauStubRegistry() = default;

  std::mutex m_mutex;
  std::unordered_map<std::string, WString> m_stubMap;
  std::atomic<std::uint64_t> m_generation{1};
};

}  // namespace ombrel
