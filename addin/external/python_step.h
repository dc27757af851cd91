#pragma once
// One step of the Python set-up: a program run to its end or its time-out,
// with what it printed taken from the set-up's output file.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/platform_process.h"
#include "spdlog/logger.h"

namespace ombrel {

// The most of a step's output that its outcome keeps: the end, where a
// failing installer says why.
inline constexpr std::uintmax_t kStepOutputKept = 64 * 1024;

enum class OnTimeout { LeaveRunning, Terminate };

struct StepOutcome {
  bool started = false;
  unsigned long error = 0;  // of a failed start
  bool signalled = false;   // ended within the time-out
  std::uint32_t exitCode = 0;
  std::string output;             // the last kStepOutputKept bytes the step appended to its output file
  std::uintmax_t outputSize = 0;  // all the bytes it appended
};

// Runs `step`. A step left running reports the still-active exit code; a
// terminated one reports only that it did not end.
StepOutcome RunStep(const platform::ProcessStart& step, std::chrono::milliseconds timeout, OnTimeout onTimeout);

// Logs the step's output line by line at error level under a line naming
// `what`; one line says so when it printed nothing.
void LogStepOutput(spdlog::logger& log, const std::string& what, const StepOutcome& outcome);

}  // namespace ombrel
