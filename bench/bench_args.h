#pragma once
// The benchmarks' command-line sizes: "--name value".
#include <cstdlib>
#include <cstring>

// The whole number after `name`, else `fallback`.
inline int Arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}
