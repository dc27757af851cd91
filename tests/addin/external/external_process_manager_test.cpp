#include "addin/external/external_process_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <thread>

#include "addin/external/program_resolution.h"
#include "external_test_support.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempFolder;

class ProcessManagerTest : public ::testing::Test {
 protected:
  ProcessManagerTest() : m_dir("process-manager") {}
  // Runs even when an ASSERT ends a test early, so probes sleeping for two minutes do not stay in
  // the list for the next test. The members still exist here, so the processes are stopped before
  // their folder goes.
  ~ProcessManagerTest() override { ExternalProcessManager::ShutdownProcesses(m_log.Logger()); }

  RuntimeConfig Probe(const std::string& arguments, int count, const std::string& folder = "") {
    // The program path is quoted so that a blank in it does not split it; the arguments are added
    // as written.
    return {Quoted(PROCESS_PROBE) + " " + arguments, folder, count, "probe"};
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Polls until `file` holds `lines` recorded runs.
  static bool WaitForRecords(const fs::path& file, size_t runs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // "end" closes each record, so a run that is still writing is not counted yet.
      if (Count(test::ReadFile(file), "end\n") >= runs) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempFolder m_dir;
  LogCapture m_log;
};

TEST_F(ProcessManagerTest, StartsCopiesInTheirFolderWithTheLineAsGiven) {
  const fs::path record = m_dir.Path() / "with blank" / "record.txt";
  fs::create_directories(record.parent_path());
  ASSERT_TRUE(ExternalProcessManager::SpawnProcesses(
      m_log.Logger(), Probe("--record \"" + record.string() + "\" --exit 0", 2, m_dir.Path().string())));
  ASSERT_TRUE(WaitForRecords(record, 2));
  const std::string one = "cwd=" + m_dir.Path().string() + "\narg=--record\narg=" + record.string() +
                          "\narg=--exit\narg=0\nend\n";
  EXPECT_EQ(test::ReadFile(record), one + one);
  const auto listed = ExternalProcessManager::Listed();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].config.process_name, "probe");
  EXPECT_NE(listed[0].processId, listed[1].processId);
  EXPECT_TRUE(m_log.Has("Successfully spawned 2 process(es)"));

  ExternalProcessManager::ShutdownProcesses(m_log.Logger());
  EXPECT_EQ(Count(m_log.Text(), "exited gracefully"), 2u) << m_log.Text();
  EXPECT_TRUE(ExternalProcessManager::Listed().empty());
}

TEST_F(ProcessManagerTest, ListsAccumulateAndOneShutdownStopsThemAll) {
  ASSERT_TRUE(ExternalProcessManager::SpawnProcesses(m_log.Logger(), Probe("--sleep 120000", 2)));
  ASSERT_TRUE(ExternalProcessManager::SpawnProcesses(m_log.Logger(), Probe("--sleep 120000", 2)));
  EXPECT_TRUE(m_log.Has("Successfully spawned 4 process(es)"));
  ExternalProcessManager::ShutdownProcesses(m_log.Logger());
  const std::string text = m_log.Text();
  EXPECT_EQ(Count(text, "did not exit gracefully, force terminating"), 4u) << text;
  EXPECT_EQ(Count(text, "terminated successfully"), 4u) << text;
  EXPECT_TRUE(m_log.Has("External process shutdown complete"));
  EXPECT_TRUE(ExternalProcessManager::Listed().empty());

  m_log.Clear();
  ExternalProcessManager::ShutdownProcesses(m_log.Logger());
  EXPECT_EQ(m_log.Text(), "");
}

// Workers that would end 2.5 s after their start: with one wait for all of
// them, none is waited for past the first second; waits one after another
// would see the later ones end by themselves.
TEST_F(ProcessManagerTest, AllWorkersShareOneWaitBeforeTheyAreTerminated) {
  ASSERT_TRUE(ExternalProcessManager::SpawnProcesses(m_log.Logger(), Probe("--sleep 2500", 4)));
  ExternalProcessManager::ShutdownProcesses(m_log.Logger());
  const std::string text = m_log.Text();
  EXPECT_EQ(Count(text, "did not exit gracefully, force terminating"), 4u) << text;
  EXPECT_EQ(Count(text, "terminated successfully"), 4u) << text;
  EXPECT_EQ(Count(text, "exited gracefully"), 0u) << text;
  EXPECT_TRUE(ExternalProcessManager::Listed().empty());
}

TEST_F(ProcessManagerTest, ASecondStartFailingStopsTheFirstAndEmptiesTheList) {
  int calls = 0;
  const auto failSecond = [&](const platform::ProcessStart& start) {
    if (++calls == 2) return platform::StartedProcess{{}, 5, false};
    return platform::StartProcess(start);
  };
  EXPECT_FALSE(ExternalProcessManager::SpawnProcesses(m_log.Logger(), Probe("--sleep 120000", 3), failSecond));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(ExternalProcessManager::Listed().empty());
  const std::string text = m_log.Text();
  EXPECT_NE(text.find("Failed to start process 2/3: "), std::string::npos) << text;
  EXPECT_NE(text.find("(error code: 5)"), std::string::npos) << text;
  EXPECT_NE(text.find("  Working directory: (current)"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "did not exit gracefully, force terminating"), 1u) << text;
  EXPECT_EQ(Count(text, "terminated successfully"), 1u) << text;
  EXPECT_EQ(text.find("Successfully spawned"), std::string::npos) << text;
}

TEST_F(ProcessManagerTest, CountsBelowOneStartNothingAndLargeOnesAreCapped) {
  int calls = 0;
  const auto counting = [&](const platform::ProcessStart& start) {
    if (++calls > kMaxSpawnCount) return platform::StartedProcess{{}, 8, false};
    return platform::StartProcess(start);
  };
  for (int count : {0, -1, -2147483647 - 1}) {
    EXPECT_FALSE(ExternalProcessManager::SpawnProcesses(m_log.Logger(), Probe("--exit 0", count), counting));
    EXPECT_TRUE(m_log.Has("Invalid spawn_count: " + std::to_string(count)));
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(m_log.Text().find("Spawning") == std::string::npos);

  // Workers that keep running: none is started again while the test counts.
  EXPECT_TRUE(ExternalProcessManager::SpawnProcesses(m_log.Logger(), Probe("--sleep 120000", 2147483647), counting));
  EXPECT_EQ(calls, kMaxSpawnCount);
  EXPECT_EQ(ExternalProcessManager::Listed().size(), static_cast<size_t>(kMaxSpawnCount));
  EXPECT_TRUE(m_log.Has("spawn_count 2147483647 is above the limit of 32, starting 32")) << m_log.Text();
}

TEST_F(ProcessManagerTest, AProgramThatCannotBeFoundIsAFailedStart) {
  for (const char* command : {"", "no-such-program-anywhere --x", "./process_probe --exit 0"}) {
    m_log.Clear();
    EXPECT_FALSE(ExternalProcessManager::SpawnProcesses(m_log.Logger(), {command, "", 1, "x"}));
    EXPECT_TRUE(m_log.Has("is neither an absolute path nor found in a folder of PATH")) << command;
    EXPECT_TRUE(m_log.Has("Failed to start process 1/1: ")) << command;
    EXPECT_TRUE(m_log.Has("(error code: 2)")) << command;
  }
  EXPECT_TRUE(ExternalProcessManager::Listed().empty());
}

#ifndef _WIN32
TEST_F(ProcessManagerTest, TerminateNowWaitsForNothing) {
  ASSERT_TRUE(ExternalProcessManager::SpawnProcesses(m_log.Logger(), Probe("--sleep 120000", 2)));
  std::vector<pid_t> pids;
  for (const auto& p : ExternalProcessManager::Listed()) pids.push_back(static_cast<pid_t>(p.processId));
  ExternalProcessManager::ShutdownProcesses(m_log.Logger(), ProcessShutdown::TerminateNow);
  EXPECT_TRUE(ExternalProcessManager::Listed().empty());
  EXPECT_EQ(m_log.Text().find("gracefully"), std::string::npos) << m_log.Text();
  EXPECT_EQ(m_log.Text().find("terminated successfully"), std::string::npos) << m_log.Text();
  for (pid_t pid : pids) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, 0);  // or already collected when the record went
    if (r == pid) {
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      EXPECT_EQ(errno, ECHILD);
    }
  }
}
#endif

}  // namespace
}  // namespace ombrel
