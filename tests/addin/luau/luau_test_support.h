#pragma once
// Helpers for the engine tests: scripts compiled in-process, and a log sink
// that keeps what the "ombrel.LuaExecution" logger wrote.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_script.h"
#include "spdlog/sinks/base_sink.h"
#include "spdlog/spdlog.h"

namespace ombrel::test {

// Destroys the engine and waits until its threads have let go of its storage;
// false when they still hold it after `seconds`.
bool DestroyAndWait(std::unique_ptr<LuauEngine>& engine, int seconds = 10);

// Bytecode of `source` (version 6, type information 3, as the add-in's build tool emits).
std::string CompileLuau(const std::string& source);

// A script record over bytecode the caller keeps alive.
struct ScriptSource {
  std::string name;
  std::string source;
  std::string metadata = "{}";
};
class CompiledScripts {
 public:
  explicit CompiledScripts(const std::vector<ScriptSource>& scripts);
  const std::vector<LuauScript>& Scripts() const { return m_scripts; }

 private:
  std::vector<std::string> m_bytecode;
  std::vector<LuauScript> m_scripts;
};

// An engine with `scripts` loaded into every state.
class LoadedEngine {
 public:
  explicit LoadedEngine(const std::vector<ScriptSource>& scripts, const PoolSizes& sizes = {2, 3, 2});
  ~LoadedEngine();
  LoadedEngine(const LoadedEngine&) = delete;
  LoadedEngine& operator=(const LoadedEngine&) = delete;

  LuauEngine& Engine() { return *m_engine; }
  bool Loaded() const { return m_loaded; }
  XLValue Call(const std::string& name, const std::vector<XLValue>& args = {});
  // The result as UTF-8 text; "<not text>" when it is none.
  std::string CallText(const std::string& name, const std::vector<XLValue>& args = {});
  // Every state of both pools has an empty stack (states are taken and given back).
  bool AllStacksEmpty();

 private:
  CompiledScripts m_scripts;
  std::unique_ptr<LuauEngine> m_engine;
  bool m_loaded = false;
};

bool EndsWith(const std::string& text, const std::string& tail);

// The CPU time the calling thread has used so far.
std::chrono::nanoseconds ThreadCpuTime();

// Records what asynchronous executions deliver to their callbacks. The
// callbacks share the records, so they may outlive the object.
class AsyncOutcomes {
 public:
  AsyncOutcomes();
  // A callback that files each value it receives under `tag`.
  AsyncResultCallback Callback(const std::string& tag);
  // Waits until `count` values have arrived in all; false after `timeout`.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The values filed under `tag`, in arrival order.
  std::vector<XLValue> Of(const std::string& tag);
  // The one value filed under `tag`; nil (with a test failure) when there
  // are none or several.
  XLValue Only(const std::string& tag);
  size_t Count();

 private:
  struct Records {
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, std::vector<XLValue>> values;
    size_t count = 0;
  };
  std::shared_ptr<Records> m_records;
};

// UTF-8 text of a value; "<not text>" when it is none.
std::string TextOf(const XLValue& value);

class CapturingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines();
  // Lines of one level.
  std::vector<std::string> Lines(spdlog::level::level_enum level);
  size_t Count(const std::string& text);
  bool Contains(const std::string& text) { return Count(text) > 0; }
  void Clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> m_lines;
};

// Routes "ombrel.LuaExecution" and the default logger into one capturing
// sink for the life of the object, at level trace.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  CapturingSink& Sink() { return *m_sink; }

 private:
  std::shared_ptr<CapturingSink> m_sink;
  std::shared_ptr<spdlog::logger> m_previousDefault;
};

}  // namespace ombrel::test
