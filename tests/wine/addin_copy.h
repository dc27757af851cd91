#pragma once
// A private copy of the add-in for one test, with a file stem of its own, so
// its log folder (<local app data>\ombrel\<stem>) is its own too.
#include <filesystem>
#include <string>
#include <vector>

namespace ombrel::wine_tests {

struct LogLine {
  std::string logger;   // "ombrel.WinXLL"
  std::string level;    // "info", "warning", ...
  std::string message;
};

class AddinCopy {
 public:
  // Copies `source` (a Unix or Windows path) to <temp>\ombrel-wine-tests\<stem>.xll
  // and removes any earlier log folder of that stem.
  AddinCopy(const std::string& source, const std::string& stem);
  ~AddinCopy();

  const std::filesystem::path& Xll() const { return m_xll; }
  const std::filesystem::path& LogFolder() const { return m_logFolder; }
  std::filesystem::path LogFile() const { return m_logFolder / "ombrel.log"; }
  std::vector<LogLine> Log() const;
  std::vector<std::string> Messages() const;

 private:
  std::filesystem::path m_xll;
  std::filesystem::path m_logFolder;
};

// "Suite_Test" of the running googletest test.
std::string TestStem();

// The positions of `expected` found in `messages` one after the other; an
// empty string when all are there in that order, else which one is missing.
std::string FindInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected);

size_t CountMessages(const std::vector<std::string>& messages, const std::string& text);

}  // namespace ombrel::wine_tests
