/*
 * Gives the external-function tests private folders, a captured log and small file helpers. A
 * folder is created by the constructor and removed by the destructor, so a test's files last as
 * long as its TempFolder object. Log lines travel from a registered spdlog logger into an
 * in-memory sink, and the test reads them back as one text. The file helpers work on raw bytes, so
 * line ends reach the test unchanged.
 */
#include "external_test_support.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "common/platform_process.h"
#include "spdlog/sinks/base_sink.h"
#include "spdlog/spdlog.h"

namespace ombrel::test {

namespace fs = std::filesystem;

// Named by process and a count: a folder a test leaves behind (Windows keeps
// one that a just-ended process still had open) is never met again.
TempFolder::TempFolder(const std::string& name) {
  static int count = 0;
  m_path = fs::temp_directory_path() /
           ("ombrel-" + name + "-" + std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(++count));
  // Clears what an earlier process with the same id may have left. An error here is ignored,
  // whereas a failure to create the folder throws and ends the test.
  std::error_code ec;
  fs::remove_all(m_path, ec);
  fs::create_directories(m_path);
}

TempFolder::~TempFolder() {
  // A destructor must not throw, so a folder that cannot be removed is simply left behind.
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

// Formatted lines in memory, read under the sink's own lock: threads of the
// code under test log while the test reads.
class TextSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return m_text;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    m_text.clear();
  }

 protected:
  // The base class calls this with mutex_ already held. Locking it again here would deadlock, as
  // the mutex is not recursive.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    m_text.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string m_text;
};

LogCapture::LogCapture() : m_sink(std::make_shared<TextSink>()) {
  // A line reads like "[info] text" without a time, so tests can search for fixed strings.
  m_sink->set_pattern("[%l] %v");
  m_logger = std::make_shared<spdlog::logger>("ombrel.WinXLL", m_sink);
  m_logger->set_level(spdlog::level::trace);
  // Registering a name that is already taken makes spdlog throw, so an earlier logger of this name
  // has to go first.
  spdlog::drop("ombrel.WinXLL");
  spdlog::register_logger(m_logger);
}

// This only takes the logger out of spdlog's registry. Code that still holds the shared pointer
// can go on logging to it.
LogCapture::~LogCapture() { spdlog::drop("ombrel.WinXLL"); }

std::string LogCapture::Text() const { return m_sink->Text(); }

void LogCapture::Clear() { m_sink->Clear(); }

std::string ReadFile(const fs::path& file) {
  // A file that cannot be opened reads as an empty string, so a test that must tell missing from
  // empty has to check existence itself.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// The span is a view of the string, which must outlive it and stay unchanged meanwhile.
std::span<const std::byte> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  // Text after the last line feed is dropped: "a\nb" gives just "a", and a half-written last line
  // is not counted.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

fs::path WinePath(const std::string& path) {
  // "/tmp/x" becomes "Z:\tmp\x", while an empty or relative path passes through as it is.
  if (path.empty() || path.front() != '/') return fs::path(path);
  std::string dos = "Z:" + path;
  for (char& c : dos) {
    if (c == '/') c = '\\';
  }
  return fs::path(dos);
}

std::vector<std::string> FilesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  // A missing or unreadable folder sets ec and ends the walk, so the result is then an empty or
  // partial list, not an exception.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), folder).generic_string());
  }
  // The order in which a directory is walked is unspecified. Sorting lets tests compare the whole
  // list.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace ombrel::test
