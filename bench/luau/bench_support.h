#pragma once
// What the Luau benchmarks share: their scripts' bytecode, and an ending that
// waits for the engine's threads before the process's statics go.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "addin/luau/luau_engine.h"
#include "luacode.h"

inline std::string CompileLuau(const std::string& source) {
  size_t size = 0;
  char* bytes = luau_compile(source.data(), source.size(), nullptr, &size);
  std::string bytecode(bytes, size);
  std::free(bytes);
  return bytecode;
}

// Destroys the engine and waits (up to 10 s) until its threads have let go of it.
inline void DestroyEngineAndWait(std::unique_ptr<ombrel::LuauEngine>& engine) {
  const std::weak_ptr<const void> storage = engine->SharedStorage();
  engine.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!storage.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
