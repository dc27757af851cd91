/*
 * Keeps the lock count and the registration switch in atomics, so different threads may use them
 * without a lock. The library is found and pinned through the address of a function inside it.
 */
#include "rtd_server/com/module_state.h"

#include <atomic>

#include "common/platform.h"

namespace ombrel::rtd {
namespace {

std::atomic<long> g_lockCount{0};
std::atomic<bool> g_perUser{false};

}  // namespace

void LockModule() { g_lockCount.fetch_add(1); }
void UnlockModule() { g_lockCount.fetch_sub(1); }
long ModuleLockCount() { return g_lockCount.load(); }

HMODULE ThisModule() {
  // The address identifies the library whatever file name it was loaded under; the static makes
  // the lookup run once.
  static const HMODULE module = static_cast<HMODULE>(platform::ModuleFromAddress(reinterpret_cast<const void*>(&ThisModule)));
  return module;
}

bool PinThisModule() {
  static std::atomic<bool> pinned{false};
  if (pinned.load()) return true;
  if (platform::PinModule(reinterpret_cast<const void*>(&ThisModule)) == nullptr) return false;
  pinned.store(true);  // a second pin from a racing start only adds a reference
  return true;
}

void SetPerUserRegistration() { g_perUser.store(true); }
bool PerUserRegistration() { return g_perUser.load(); }

}  // namespace ombrel::rtd
