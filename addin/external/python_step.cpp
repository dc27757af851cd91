#include "addin/external/python_step.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "common/text_conversion.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

std::uintmax_t SizeOf(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// What was appended to `file` from `offset` on: its last kStepOutputKept
// bytes, from the first whole line when that cuts it.
void ReadOutput(const fs::path& file, std::uintmax_t offset, StepOutcome& outcome) {
  const std::uintmax_t size = SizeOf(file);
  if (size <= offset) return;
  outcome.outputSize = size - offset;
  const std::uintmax_t from = std::max(offset, size - std::min(size, kStepOutputKept));
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string text(static_cast<size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (from > offset) {
    const size_t line = text.find('\n');
    text.erase(0, line == std::string::npos ? 0 : line + 1);
  }
  outcome.output = std::move(text);
}

}  // namespace

StepOutcome RunStep(const platform::ProcessStart& step, std::chrono::milliseconds timeout, OnTimeout onTimeout) {
  StepOutcome outcome;
  const std::uintmax_t offset = step.outputFile.empty() ? 0 : SizeOf(step.outputFile);
  platform::StartedProcess started = platform::StartProcess(step);
  if (!started.process) {
    outcome.error = started.error;
    return outcome;
  }
  outcome.started = true;
  outcome.signalled = platform::WaitForExit(started.process, timeout) == platform::WaitResult::Exited;
  if (!outcome.signalled && onTimeout == OnTimeout::Terminate) {
    platform::Terminate(started.process, 1);
  } else {
    outcome.exitCode = platform::ExitCode(started.process).value_or(0);
  }
  if (!step.outputFile.empty()) ReadOutput(step.outputFile, offset, outcome);
  return outcome;
}

void LogStepOutput(spdlog::logger& log, const std::string& what, const StepOutcome& outcome) {
  if (outcome.outputSize == 0) {
    log.error("{} printed nothing", what);
    return;
  }
  if (outcome.outputSize > outcome.output.size()) {
    log.error("Output of {} (its last {} of {} bytes):", what, outcome.output.size(), outcome.outputSize);
  } else {
    log.error("Output of {}:", what);
  }
  // The log is UTF-8; the program may have written in another code page.
  const std::string text = WideToUtf8(Utf8ToWide(outcome.output));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    log.error("  | {}", line);
    at = end + 1;
  }
}

}  // namespace ombrel
