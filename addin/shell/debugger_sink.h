#pragma once
// A spdlog sink that writes each formatted message to the debugger output, and
// only while a debugger is attached.
#include <mutex>

#include "spdlog/sinks/base_sink.h"

namespace ombrel {

class DebuggerSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
};

}  // namespace ombrel
