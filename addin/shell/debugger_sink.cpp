/*
 * Hands formatted log messages to an attached debugger's output.
 */
#include "addin/shell/debugger_sink.h"

#include <string>

#include "common/platform.h"

namespace ombrel {

void DebuggerSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!platform::DebuggerAttached()) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // The buffer has no terminating zero; the string adds one.
  platform::DebugOutput(std::string(formatted.data(), formatted.size()).c_str());
}

}  // namespace ombrel
