#pragma once
// A log sink that keeps the lines at or above a level, for tests that count
// the lines holding a text or read them all.
#include <mutex>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "spdlog/sinks/base_sink.h"

namespace ombrel::testing {

class LineCounter final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineCounter(spdlog::level::level_enum least = spdlog::level::info) : m_least(least) {}

  int Count(const std::string& text) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& line : m_lines) n += line.find(text) != std::string::npos;
    return n;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return m_lines;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= m_least) m_lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  const spdlog::level::level_enum m_least;
  std::vector<std::string> m_lines;
};

// Whether a logged message holds no control character (one line as written).
inline bool IsOneLine(std::string_view line) {
  return std::none_of(line.begin(), line.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace ombrel::testing
