#pragma once
// LuauEngine: the pools of Luau states that run the add-in's scripts, the
// function map the scripts fill, and the engine's threads.
//
// The object is its owner's handle. What the engine's threads use lives in a
// Core shared between the handle and every thread, so destroying the handle
// stops the threads without waiting for them, and the Core goes with the last
// of them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "addin/luau/function_config.h"
#include "addin/rtd/async_result_callback.h"
#include "addin/shell/xl_value.h"
#include "common/platform.h"

struct lua_State;

namespace ombrel {

struct LuauScript;

// Pool sizes for a platform that reports `hardwareThreads` (0: unknown).
struct PoolSizes {
  size_t syncStates;
  size_t asyncStates;
  size_t workers;
};
PoolSizes ComputePoolSizes(unsigned hardwareThreads);

class LuauEngine {
 public:
  class Core;

  // Builds and prepares every state and starts the engine's threads; loads no
  // script. Throws std::runtime_error("Failed to create Lua state").
  LuauEngine();
  explicit LuauEngine(const PoolSizes& sizes);
  // Stops the threads without waiting for them.
  ~LuauEngine();
  LuauEngine(const LuauEngine&) = delete;
  LuauEngine& operator=(const LuauEngine&) = delete;

  // A free state of one pool, held by the caller until ReleaseState; null after
  // `timeoutMs`.
  lua_State* AcquireState(bool async, std::int64_t timeoutMs);
  void ReleaseState(lua_State* state, bool async);

  // The declaration stored under exactly `name`, or null.
  const FunctionConfig* FindFunctionConfig(const std::string& name) const;
  // Every declared name in ascending byte order.
  std::vector<std::string> GetRegisteredFunctionNames() const;

  // Runs a synchronous script function on the calling thread.
  XLValue ExecuteSync(const std::string& functionName, const std::vector<XLValue>& args);

  // Queues an asynchronous execution of a script function, with deep copies of
  // the arguments, and returns at once. `callback` is called exactly once, on
  // an engine worker thread, with the result.
  void ExecuteAsync(const std::string& functionName, const std::vector<XLValue>& args,
                    const AsyncResultCallback& callback);

  // The start-up loader: the module's script resources into every state.
  bool LoadScriptsFromResources(platform::ModuleHandle module);
  // The same for scripts at hand.
  bool LoadScripts(const std::vector<LuauScript>& scripts);

  size_t SyncStateCount() const;
  size_t AsyncStateCount() const;
  size_t WorkerCount() const;

  // Observes the shared storage; expires once the handle and every engine
  // thread have let go of it.
  std::weak_ptr<const void> SharedStorage() const;
  // The shared storage itself, for the engine's own parts.
  Core& SharedCore() const { return *m_core; }

 private:
  std::shared_ptr<Core> m_core;
};

// The engine the stubs and the registration use; null before start-up and
// after close. Written on Excel's main thread, read on calculation threads.
extern std::atomic<LuauEngine*> g_luau_engine;
void SetGlobalLuauEngine(LuauEngine* engine);

}  // namespace ombrel
