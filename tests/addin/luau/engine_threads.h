#pragma once
// Waiting for an engine's detached threads: each holds the engine's storage
// (LuauEngine::SharedStorage) and lets go of it as its last act.
#include <chrono>
#include <memory>
#include <thread>

#include "addin/luau/lua_execution_logger.h"

namespace ombrel::test {

// True once `storage` has expired, false when it still lives after `limit`.
inline bool WaitUntilEngineThreadsEnd(const std::weak_ptr<const void>& storage, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!storage.expired()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // expired() reads the count without ordering. The last thread lets go of its
  // weak count with an acquire-release step; taking and dropping a weak
  // reference here does the same on that count, so everything the threads did
  // happens before what the caller does next (ThreadSanitizer sees it too).
  std::weak_ptr<const void>(storage).reset();
  // The threads' last lines went through the engine log's sink under its
  // lock; taking that lock orders them before what the caller does next even
  // where ThreadSanitizer cannot follow the count (a logger freed at exit
  // inside the uninstrumented spdlog library).
  GetLuaExecutionLogger()->flush();
  return true;
}

}  // namespace ombrel::test
