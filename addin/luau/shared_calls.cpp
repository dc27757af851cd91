/*
 * Keeps a map from share key to the callbacks waiting for that key's running call. Join opens the
 * entry for a leader or adds a follower to it; Deliver and Withdraw take the entry out through
 * Release and then call the followers. The mutex covers only the map, so a callback may call Join
 * itself.
 */
#include "addin/luau/shared_calls.h"

#include <exception>
#include <utility>

#include "addin/luau/lua_execution_logger.h"

namespace ombrel {
namespace {

void Call(const AsyncResultCallback& callback, XLValue result, const std::string& functionName) noexcept {
  try {
    if (callback) callback(std::move(result));
  } catch (const std::exception& e) {
    GetLuaExecutionLogger()->error("Exception in completion callback of '{}': {}", functionName, e.what());
  } catch (...) {
    GetLuaExecutionLogger()->error("Unknown exception in completion callback of '{}'", functionName);
  }
}

}  // namespace

bool SharedCalls::Join(const AsyncResultCallback& callback) {
  if (callback.ShareKey().empty()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Lookup and insertion are one step under the lock, so of two simultaneous callers one leads.
  // The leader's callback is not stored: an empty list still marks a running call.
  const auto [it, leads] = m_joined.try_emplace(callback.ShareKey());
  if (leads) return false;
  it->second.push_back(callback);
  return true;
}

std::vector<AsyncResultCallback> SharedCalls::Release(const WString& key) {
  std::vector<AsyncResultCallback> joined;
  if (key.empty()) return joined;
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_joined.find(key);
  if (it == m_joined.end()) return joined;
  joined = std::move(it->second);
  m_joined.erase(it);
  return joined;
}

void SharedCalls::Deliver(AsyncResultCallback callback, XLValue result, const std::string& functionName) {
  const std::vector<AsyncResultCallback> joined = Release(callback.ShareKey());
  for (const AsyncResultCallback& other : joined) {
    XLValue copy;
    try {
      copy = result;
    } catch (...) {
      // A copy that fails costs only this follower its result; it gets #VALUE! and the rest go on.
      copy = XLValue::Error(xlerrValue);
    }
    Call(other, std::move(copy), functionName);
  }
  // The leader comes last, so the original can be moved once the copies are made.
  Call(callback, std::move(result), functionName);
}

void SharedCalls::Withdraw(const WString& key, const std::string& functionName) {
  for (const AsyncResultCallback& other : Release(key)) Call(other, XLValue::Error(xlerrNA), functionName);
}

size_t SharedCalls::Leading() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_joined.size();
}

}  // namespace ombrel
