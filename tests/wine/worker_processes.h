#pragma once
// The workers an add-in started, as its log tells, and what the road tests
// do to them.
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_support/excel_host/excel_host.h"

namespace ombrel::wine_tests {

// Process ids of the workers the add-in started at open, in order.
std::vector<DWORD> StartedWorkers(const std::vector<std::string>& messages);
// Process ids of the workers the add-in started again, in order.
std::vector<DWORD> RestartedWorkers(const std::vector<std::string>& messages);

bool ProcessEnds(DWORD pid, std::chrono::milliseconds within);
// Terminates the process with exit code 9 and waits for its end.
bool Terminate(DWORD pid);

// Calculates a one-cell book with `formula` (a call never made before) again
// while it does not show `expected`, up to a minute: the time from `since`
// until it did.
std::optional<std::chrono::milliseconds> UntilItComputes(host::ExcelHost& excel, const std::string& formula,
                                                         const host::Value& expected,
                                                         std::chrono::steady_clock::time_point since);

}  // namespace ombrel::wine_tests
