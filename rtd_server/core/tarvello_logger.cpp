/*
 * Builds a logger whose sink formats a record and hands it to the platform's debug output, doing
 * no formatting while no debugger is attached.
 */
#include "rtd_server/core/tarvello_logger.h"

#include <mutex>
#include <string>

#include "common/platform.h"
#include "spdlog/pattern_formatter.h"
#include "spdlog/sinks/base_sink.h"

namespace ombrel::rtd {
namespace {

class DebuggerOutputSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!platform::DebuggerAttached()) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // The buffer has no terminating null, so a temporary string supplies one for the call.
    platform::DebugOutput(std::string(formatted.data(), formatted.size()).c_str());
  }
  void flush_() override {}
};

}  // namespace

std::shared_ptr<spdlog::logger> MakeTarvelloLogger() {
  auto sink = std::make_shared<DebuggerOutputSink>();
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\r\n"));
  auto logger = std::make_shared<spdlog::logger>("ombrel.Tarvello", std::move(sink));
  // A new spdlog logger starts at level info, which would drop the debug messages.
  logger->set_level(spdlog::level::debug);
  return logger;
}

}  // namespace ombrel::rtd
