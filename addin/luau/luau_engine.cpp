/*
 * Forwards the engine's public calls to a shared Core, which does the work and outlives this
 * handle while engine threads still hold it. The handle itself adds the pool sizes, the start and
 * stop of the threads, and the global pointer.
 */
#include "addin/luau/luau_engine.h"

#include <algorithm>
#include <thread>

#include "addin/luau/luau_engine_core.h"
#include "addin/luau/luau_script.h"

namespace ombrel {

std::atomic<LuauEngine*> g_luau_engine{nullptr};

void SetGlobalLuauEngine(LuauEngine* engine) { g_luau_engine.store(engine); }

PoolSizes ComputePoolSizes(unsigned hardwareThreads) {
  const size_t n = hardwareThreads == 0 ? 4 : hardwareThreads;
  // Reported 6 gives 6 synchronous states, 12 asynchronous states and 3 workers; 0 gives 4, 8 and
  // 2, the last from the lower bound; 16 reaches the upper bounds 8, 16 and 4.
  return {std::clamp<size_t>(n, 4, 8), std::clamp<size_t>(2 * n, 8, 16),
          std::clamp<size_t>(hardwareThreads / 2, 2, 4)};
}

LuauEngine::LuauEngine() : LuauEngine(ComputePoolSizes(std::thread::hardware_concurrency())) {}

LuauEngine::LuauEngine(const PoolSizes& sizes) : m_core(std::make_shared<Core>(sizes)) {
  // Runs after the Core is built because each thread takes its own share of m_core. If it throws,
  // ~LuauEngine does not run, but StartThreads has already called Stop.
  m_core->StartThreads(m_core);
}

LuauEngine::~LuauEngine() { m_core->Stop(); }

lua_State* LuauEngine::AcquireState(bool async, std::int64_t timeoutMs) {
  return m_core->AcquireState(async, timeoutMs);
}

void LuauEngine::ReleaseState(lua_State* state, bool async) { m_core->ReleaseState(state, async); }

const FunctionConfig* LuauEngine::FindFunctionConfig(const std::string& name) const {
  return m_core->Functions().Find(name);
}

std::vector<std::string> LuauEngine::GetRegisteredFunctionNames() const { return m_core->Functions().Names(); }

XLValue LuauEngine::ExecuteSync(const std::string& functionName, const std::vector<XLValue>& args) {
  return m_core->ExecuteSync(functionName, args);
}

void LuauEngine::ExecuteAsync(const std::string& functionName, const std::vector<XLValue>& args,
                              const AsyncResultCallback& callback) {
  m_core->ExecuteAsync(functionName, args, callback);
}

bool LuauEngine::LoadScriptsFromResources(platform::ModuleHandle module) {
  return m_core->LoadScripts(FindLuauScripts(module));
}

bool LuauEngine::LoadScripts(const std::vector<LuauScript>& scripts) { return m_core->LoadScripts(scripts); }

size_t LuauEngine::SyncStateCount() const { return m_core->SyncStateCount(); }
size_t LuauEngine::AsyncStateCount() const { return m_core->AsyncStateCount(); }
size_t LuauEngine::WorkerCount() const { return m_core->WorkerCount(); }

// The temporary shares m_core's reference count, so the weak pointer tracks the Core itself
// without keeping it alive.
std::weak_ptr<const void> LuauEngine::SharedStorage() const { return std::shared_ptr<const void>(m_core); }

}  // namespace ombrel
