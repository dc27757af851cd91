/*
 * Exercises the log set-up against real files: how the folder is derived from the add-in path,
 * which messages reach the file, how it rotates, and how named loggers relate to the default one.
 * The fixture gives each test a folder of its own, and the tests read the file back as text.
 * spdlog's default logger and level are process-wide, so the fixture saves the logger beforehand
 * and puts it back afterwards.
 */
#include "addin/shell/logging_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "addin/shell/debugger_sink.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test binaries running at the same time out of each other's
    // folders.
    m_dir = fs::temp_directory_path() /
            ("ombrel-log-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_previous = spdlog::default_logger();
  }
  void TearDown() override {
    ::unsetenv("OMBREL_DEBUG");
    // Restored before the folder is deleted, so the registry lets go of the test's logger, and the
    // file it holds, first.
    spdlog::set_default_logger(m_previous);
    // The level must be reset too, or a test that turned debug on would change what later tests
    // log.
    spdlog::set_level(spdlog::level::info);
    fs::remove_all(m_dir);
  }
  static std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path m_dir;
  std::shared_ptr<spdlog::logger> m_previous;
};

// A leading dot starts a name, not an extension, so ".xll" stays whole.
TEST(LogFolder, StemDropsOnlyTheLastExtension) {
  struct Case {
    const char* file;
    const char* stem;
  };
  const Case cases[] = {
      {"/x/ombrel_addin.xll", "ombrel_addin"},
      {"/x/my.add.in.xll", "my.add.in"},
      {"/x/.xll", ".xll"},
      {"/x/noext", "noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddinStem(c.file).string(), c.stem) << c.file;
}

TEST_F(LoggingTest, FolderIsAppDataOmbrelStemAndIsCreated) {
  const fs::path dir = MakeLogDirectory(m_dir, "/opt/addins/Sales Tools.xll");
  EXPECT_EQ(dir, m_dir / "ombrel" / "Sales Tools");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(MakeLogDirectory(m_dir, "/opt/addins/Sales Tools.xll"), dir);  // an existing folder is fine
  // Without an application data folder the result is an empty path.
  EXPECT_TRUE(MakeLogDirectory("", "/a/b.xll").empty());
}

TEST_F(LoggingTest, InfoByDefaultAndEveryMessageFlushed) {
  SetupLogging(m_dir);
  spdlog::info("visible {}", 1);
  spdlog::debug("hidden");
  // Read without a flush call, so the line is found only if logging it already wrote it out.
  const std::string text = Read(m_dir / "ombrel.log");
  EXPECT_NE(text.find("] [default] [info] visible 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST_F(LoggingTest, DebugWhenOmbrelDebugIsSetEvenToZero) {
  ::setenv("OMBREL_DEBUG", "0", 1);
  SetupLogging(m_dir);
  spdlog::debug("now visible");
  const std::string text = Read(m_dir / "ombrel.log");
  const auto warning = text.find("[warning] OMBREL_DEBUG is set so this log file will be large and may impact performance");
  ASSERT_NE(warning, std::string::npos) << text;
  // The first line break of the whole text is also the first one after the warning, so no line
  // precedes it.
  EXPECT_EQ(text.find('\n'), text.find("\n", warning));  // the warning is the first line
  EXPECT_NE(text.find("[debug] now visible"), std::string::npos);
}

TEST_F(LoggingTest, ExistingFileIsAppendedAndRotationKeepsThreeOlderFiles) {
  { std::ofstream(m_dir / "ombrel.log") << "earlier line\n"; }
  SetupLogging(m_dir);
  spdlog::info("appended");
  EXPECT_EQ(Read(m_dir / "ombrel.log").rfind("earlier line\n", 0), 0u);

  // 30 MiB: more than a file and four older ones would hold at 5 MiB each.
  const std::string chunk(64 * 1024, 'x');
  // With its prefix, a 64 KiB message fits 79 times into 5 MiB, so 480 messages fill six files and
  // start a seventh. A fourth older file would therefore show up if it were kept.
  for (int i = 0; i < 30 * 16; ++i) spdlog::info("{}", chunk);
  EXPECT_TRUE(fs::exists(m_dir / "ombrel.1.log"));
  EXPECT_TRUE(fs::exists(m_dir / "ombrel.2.log"));
  EXPECT_TRUE(fs::exists(m_dir / "ombrel.3.log"));
  EXPECT_FALSE(fs::exists(m_dir / "ombrel.4.log"));
  for (const auto& entry : fs::directory_iterator(m_dir)) {
    EXPECT_LE(fs::file_size(entry.path()), kLogFileMaxBytes) << entry.path();
    EXPECT_LE(fs::file_size(entry.path()), 5u * 1024 * 1024) << entry.path();
  }
  // An older file was full: within one line of 5 MiB.
  for (const char* older : {"ombrel.1.log", "ombrel.2.log", "ombrel.3.log"}) {
    EXPECT_GT(fs::file_size(m_dir / older), 5u * 1024 * 1024 - 2 * chunk.size()) << older;
  }
}

TEST_F(LoggingTest, UnopenableFileLeavesTheAddinWithoutOne) {
  fs::create_directories(m_dir / "ombrel.log");  // a folder where the file should be
  const auto before = spdlog::default_logger();
  EXPECT_NO_THROW(SetupLogging(m_dir));
  // Same pointer as before: a failed open leaves the default logger in place.
  EXPECT_EQ(spdlog::default_logger(), before);
}

TEST_F(LoggingTest, GetLoggerHandsOutUnregisteredCopies) {
  ::setenv("OMBREL_LOCALAPPDATA", m_dir.c_str(), 1);
  auto first = GetLogger("ombrel.WinXLL");
  auto second = GetLogger("ombrel.WinXLL");
  EXPECT_NE(first, second);
  EXPECT_EQ(spdlog::get("ombrel.WinXLL"), nullptr);
  EXPECT_EQ(ShellLogger(), spdlog::default_logger());
  const size_t defaultSinks = spdlog::default_logger()->sinks().size();
  // Adding a sink to one copy must not reach the other copy or the default logger, so each needs
  // its own sink list.
  first->sinks().push_back(std::make_shared<DebuggerSink>());
  EXPECT_EQ(second->sinks().size(), defaultSinks);
  EXPECT_EQ(spdlog::default_logger()->sinks().size(), defaultSinks);
  EXPECT_EQ(GetLogger("default"), spdlog::default_logger());
}

}  // namespace
}  // namespace ombrel
