#pragma once
// Shared pieces of the external-function tests: a private folder, a captured
// log, files.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "spdlog/logger.h"

namespace ombrel::test {

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name);
  ~TempFolder();
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// A logger at trace level whose output the test reads; while it lives it is
// also registered as "ombrel.WinXLL".
class TextSink;

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::shared_ptr<spdlog::logger> Logger() const { return m_logger; }
  spdlog::logger& operator*() const { return *m_logger; }
  std::string Text() const;
  bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }
  void Clear();

 private:
  std::shared_ptr<TextSink> m_sink;
  std::shared_ptr<spdlog::logger> m_logger;
};

std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& text);
std::span<const std::byte> Bytes(const std::string& text);

// A Linux absolute path as Wine's Z: drive sees it; other paths unchanged.
std::filesystem::path WinePath(const std::string& path);

// The lines of a text, each without its line feed.
std::vector<std::string> Lines(const std::string& text);

// Every regular file below `folder`, as generic relative paths, sorted.
std::vector<std::string> FilesBelow(const std::filesystem::path& folder);

}  // namespace ombrel::test
