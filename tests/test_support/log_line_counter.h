#pragma once
// A log sink that keeps the lines at or above a level, for tests that count
// the lines holding a text.
#include <mutex>
#include <string>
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

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= m_least) m_lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  const spdlog::level::level_enum m_least;
  std::vector<std::string> m_lines;
};

}  // namespace ombrel::testing
