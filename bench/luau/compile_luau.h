#pragma once
// Bytecode of a Luau source for the benchmarks' scripts.
#include <cstdlib>
#include <string>

#include "luacode.h"

inline std::string CompileLuau(const std::string& source) {
  size_t size = 0;
  char* bytes = luau_compile(source.data(), source.size(), nullptr, &size);
  std::string bytecode(bytes, size);
  std::free(bytes);
  return bytecode;
}
