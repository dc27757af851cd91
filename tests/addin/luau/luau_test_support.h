#pragma once
// Helpers for the engine tests: scripts compiled in-process, and a log sink
// that keeps what the "ombrel.LuaExecution" logger wrote.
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
