#pragma once
// The benchmarks' command-line sizes: "--name value".
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// The whole number after `name`, else `fallback`.
inline int Arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

// The comma-separated words after `name` ("1000,10000"), else `fallback`.
inline std::vector<std::string> ArgList(int argc, char** argv, const char* name, std::vector<std::string> fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) != 0) continue;
    std::vector<std::string> words;
    std::string text = argv[i + 1];
    for (size_t start = 0; start <= text.size();) {
      const size_t comma = std::min(text.find(',', start), text.size());
      if (comma > start) words.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    return words;
  }
  return fallback;
}
