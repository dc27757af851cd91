/*
 * Builds and drives LuauEngine instances for the engine tests and gathers what they produce.
 * Source text is compiled in-process into bytecode buffers, script records point into those
 * buffers, and an engine loads the records and runs functions by name. Asynchronous results
 * collect in records shared with the callbacks under one mutex, while log lines collect in a sink
 * installed for the life of a capture object. Engine teardown waits on the engine's storage,
 * because its threads can hold that after the engine object is gone.
 */
#include "luau_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "addin/luau/lua_execution_logger.h"
#include "engine_threads.h"
#include "lua.h"
#include "luacode.h"

namespace ombrel::test {

bool DestroyAndWait(std::unique_ptr<LuauEngine>& engine, int seconds) {
  if (!engine) return true;
  // Taken before the reset, while the engine can still be asked. A weak pointer watches the
  // storage without owning it; a shared one would keep alive the very thing being waited for.
  const std::weak_ptr<const void> storage = engine->SharedStorage();
  engine.reset();
  return WaitUntilEngineThreadsEnd(storage, std::chrono::seconds(seconds));
}

std::string CompileLuau(const std::string& source) {
  size_t size = 0;
  // A syntax error does not give null: luau_compile encodes the message in the returned bytes, and
  // it surfaces when they are loaded. The buffer comes from malloc, hence the free below.
  char* bytes = luau_compile(source.data(), source.size(), nullptr, &size);
  if (bytes == nullptr) throw std::runtime_error("luau_compile failed");
  std::string bytecode(bytes, size);
  std::free(bytes);
  return bytecode;
}

CompiledScripts::CompiledScripts(const std::vector<ScriptSource>& scripts) {
  m_bytecode.reserve(scripts.size());
  for (const ScriptSource& script : scripts) m_bytecode.push_back(CompileLuau(script.source));
  // Runs as a second loop so that all bytecode strings sit at their final addresses before data()
  // is taken from them.
  for (size_t i = 0; i < scripts.size(); ++i) {
    m_scripts.push_back({scripts[i].name, m_bytecode[i].data(), m_bytecode[i].size(), scripts[i].metadata});
  }
}

LoadedEngine::LoadedEngine(const std::vector<ScriptSource>& scripts, const PoolSizes& sizes)
    : m_scripts(scripts), m_engine(std::make_unique<LuauEngine>(sizes)) {
  // The outcome is kept rather than asserted, so a test can also load scripts that are meant to
  // fail.
  m_loaded = m_engine->LoadScripts(m_scripts.Scripts());
}

// Waits up to the default ten seconds and ignores a timeout. The bytecode in m_scripts is declared
// before the engine and so is freed after it.
LoadedEngine::~LoadedEngine() { DestroyAndWait(m_engine); }

XLValue LoadedEngine::Call(const std::string& name, const std::vector<XLValue>& args) {
  return m_engine->ExecuteSync(name, args);
}

std::string LoadedEngine::CallText(const std::string& name, const std::vector<XLValue>& args) {
  return TextOf(Call(name, args));
}

bool LoadedEngine::AllStacksEmpty() {
  bool empty = true;
  for (bool async : {false, true}) {
    std::vector<lua_State*> taken;
    // States are held until the pool runs dry; giving one back early could hand out the same one
    // again. Fewer states than the pool's count means one is in use elsewhere, which also yields
    // false. A non-empty stack doesn't stop the loop, so everything taken is released.
    while (lua_State* L = m_engine->AcquireState(async, 1)) {
      taken.push_back(L);
      if (lua_gettop(L) != 0) empty = false;
    }
    const size_t expected = async ? m_engine->AsyncStateCount() : m_engine->SyncStateCount();
    if (taken.size() != expected) empty = false;
    for (lua_State* L : taken) m_engine->ReleaseState(L, async);
  }
  return empty;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap for a tail longer than
  // the text, and compare would throw. An empty tail matches.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::chrono::nanoseconds ThreadCpuTime() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // FILETIME counts in 100 ns units, so 3 kernel and 2 user ticks make 500 ns.
  return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
#else
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
#endif
}

AsyncOutcomes::AsyncOutcomes() : m_records(std::make_shared<Records>()) {}

AsyncResultCallback AsyncOutcomes::Callback(const std::string& tag) {
  return [records = m_records, tag](XLValue value) {
    std::lock_guard<std::mutex> lock(records->mutex);
    records->values[tag].push_back(std::move(value));
    ++records->count;
    records->arrived.notify_all();
  };
}

bool AsyncOutcomes::WaitFor(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_records->mutex);
  // The count runs over all tags and never goes down, so values that came before the call count
  // too. The predicate also covers spurious wakeups.
  return m_records->arrived.wait_for(lock, timeout, [&] { return m_records->count >= count; });
}

std::vector<XLValue> AsyncOutcomes::Of(const std::string& tag) {
  std::lock_guard<std::mutex> lock(m_records->mutex);
  auto it = m_records->values.find(tag);
  return it == m_records->values.end() ? std::vector<XLValue>{} : it->second;
}

XLValue AsyncOutcomes::Only(const std::string& tag) {
  const std::vector<XLValue> values = Of(tag);
  EXPECT_EQ(values.size(), 1u) << "values delivered for " << tag;
  return values.size() == 1 ? values[0] : XLValue();
}

size_t AsyncOutcomes::Count() {
  std::lock_guard<std::mutex> lock(m_records->mutex);
  return m_records->count;
}

std::string TextOf(const XLValue& value) { return value.IsString() ? value.AsString() : "<not text>"; }

std::vector<std::string> CapturingSink::Lines() {
  // mutex_ is the lock base_sink holds while it logs, so the copy can't catch a line half added.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& line : m_lines) lines.push_back(line.second);
  return lines;
}

std::vector<std::string> CapturingSink::Lines(spdlog::level::level_enum level) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& line : m_lines) {
    if (line.first == level) lines.push_back(line.second);
  }
  return lines;
}

size_t CapturingSink::Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Compares whole lines, not substrings, and Contains inherits that.
  for (const auto& line : m_lines) n += line.second == text ? 1 : 0;
  return n;
}

void CapturingSink::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  m_lines.clear();
}

void CapturingSink::sink_it_(const spdlog::details::log_msg& msg) {
  // base_sink calls this with mutex_ already held, so locking it here would deadlock. The payload
  // is a view without the pattern's time or level, and is copied to outlive the message.
  m_lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
}

LogCapture::LogCapture() : m_sink(std::make_shared<CapturingSink>()), m_previousDefault(spdlog::default_logger()) {
  auto engineLog = GetLuaExecutionLogger();
  // spdlog doesn't guard a logger's sink list, so a capture has to be set up before engine threads
  // start logging.
  engineLog->sinks().clear();
  engineLog->sinks().push_back(m_sink);
  engineLog->set_level(spdlog::level::trace);
  auto fallback = std::make_shared<spdlog::logger>("default", m_sink);
  fallback->set_level(spdlog::level::trace);
  spdlog::set_default_logger(fallback);
}

LogCapture::~LogCapture() {
  // Taking the sink's lock first orders the last lines of engine threads that
  // ended unjoined before the sink goes.
  m_sink->Clear();
  // Only the default logger gets its earlier state back; the engine's logger ends with no sinks,
  // at level info.
  GetLuaExecutionLogger()->sinks().clear();
  GetLuaExecutionLogger()->set_level(spdlog::level::info);
  spdlog::set_default_logger(m_previousDefault);
}

}  // namespace ombrel::test
