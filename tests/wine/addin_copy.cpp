/*
 * Gives a test its own add-in file and log folder, and reads that log back so the test can check
 * what the add-in did. The stem ties the two together: it names both the copied .xll and the
 * folder whose log is parsed. The log is read from disk afresh at each request, so a test may poll
 * it while the add-in runs. The search helpers work on message texts alone, ignoring logger and
 * level.
 */
#include "tests/wine/addin_copy.h"

#include <windows.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/platform.h"
#include "gtest/gtest.h"
#include "test_support/excel_host/host_paths.h"

namespace ombrel::wine_tests {

namespace {
std::filesystem::path TempFolder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temp folder");
  return std::filesystem::path(std::wstring(buffer, n)) / "ombrel-wine-tests";
}

// A copy of the same name that a process which just ended had loaded (the
// other callback mode's run of the same test) stays locked until Wine has
// let go of that process's mappings: copying over it is tried again for a
// while.
void CopyOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  const DWORD deadline = GetTickCount() + 10000;
  for (;;) {
    // With an error code a locked target doesn't throw, so the loop can retry. Any other failure,
    // such as a missing source, is retried too and surfaces only after ten seconds.
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) return;
    // The signed difference stays right when the tick count wraps past zero.
    if (static_cast<LONG>(GetTickCount() - deadline) >= 0) {
      throw std::filesystem::filesystem_error("cannot copy the add-in", from, to, ec);
    }
    Sleep(20);
  }
}
}  // namespace

AddinCopy::AddinCopy(const std::string& source, const std::string& stem) {
  const std::filesystem::path from = host::CommandLinePath(std::wstring(source.begin(), source.end()));
  const std::filesystem::path folder = TempFolder();
  std::filesystem::create_directories(folder);
  m_xll = folder / (stem + ".xll");
  CopyOver(from, m_xll);
  auto appData = platform::LocalAppDataFolder();
  if (!appData) throw std::runtime_error("no local application data folder");
  m_logFolder = *appData / "ombrel" / stem;
  std::error_code ec;
  // Messages of an earlier run would otherwise be counted with this run's. A folder that doesn't
  // exist is no error.
  std::filesystem::remove_all(m_logFolder, ec);
}

AddinCopy::~AddinCopy() {
  std::error_code ec;
  std::filesystem::remove(m_xll, ec);
}

std::vector<LogLine> AddinCopy::Log() const {
  std::vector<LogLine> lines;
  std::ifstream in(LogFile(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // [2026-01-01 12:00:00.000] [logger] [level] message
    LogLine parsed;
    size_t pos = line.find("] [");
    // Lines without the bracketed header, such as the further lines of a multi-line message, are
    // dropped.
    if (pos == std::string::npos) continue;
    size_t end = line.find("] ", pos + 3);
    if (end == std::string::npos) continue;
    // In "[t] [ombrel.WinXLL] [info] done", pos is 2 and end is 18, so 13 characters are taken
    // from index 5.
    parsed.logger = line.substr(pos + 3, end - pos - 3);
    size_t levelStart = line.find('[', end);
    size_t levelEnd = levelStart == std::string::npos ? std::string::npos : line.find("] ", levelStart);
    if (levelEnd == std::string::npos) {
      // No logger name: "[time] [level] message".
      parsed.level = parsed.logger;
      parsed.logger.clear();
      parsed.message = line.substr(end + 2);
    } else {
      parsed.level = line.substr(levelStart + 1, levelEnd - levelStart - 1);
      parsed.message = line.substr(levelEnd + 2);
    }
    lines.push_back(std::move(parsed));
  }
  return lines;
}

std::vector<std::string> AddinCopy::Messages() const {
  std::vector<std::string> messages;
  for (const LogLine& l : Log()) messages.push_back(l.message);
  return messages;
}

std::string TestStem() {
  // Null outside a running test, so call this only from a test or its fixture.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string stem = std::string(info->test_suite_name()) + "_" + info->name();
  // Parameterised tests have "Prefix/Suite" and "Name/Param".
  for (char& c : stem) {
    // A slash would split the stem into folders.
    if (c == '/') c = '_';
  }
  return stem;
}

std::string FindInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < messages.size() && messages[at] != want) ++at;
    if (at == messages.size()) return "missing (in this order): \"" + want + "\"";
    // Moving past the match makes a text expected twice need two messages.
    ++at;
  }
  return {};
}

size_t CountMessages(const std::vector<std::string>& messages, const std::string& text) {
  size_t n = 0;
  for (const auto& m : messages)
    if (m == text) ++n;
  return n;
}

}  // namespace ombrel::wine_tests
