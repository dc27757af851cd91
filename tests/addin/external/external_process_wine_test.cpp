// Worker processes under Wine: the job object, termination, and a program
// found only on PATH.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "addin/external/external_process_manager.h"
#include "addin/external/program_resolution.h"
#include "addin/external/utf8_path.h"
#include "common/handle_guard.h"
#include "external_test_support.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempFolder;
using test::WinePath;

// The query right serves the job and exit code checks, SYNCHRONIZE the waiting. The guard is empty
// when the process cannot be opened.
HandleGuard OpenWorker(std::uint32_t pid) {
  return HandleGuard(OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid));
}

// Waits until the process has ended (or is gone), at most a minute.
bool Ends(std::uint32_t pid) {
  HandleGuard process = OpenWorker(pid);
  // A process that can no longer be opened counts as ended.
  if (!process) return true;
  return WaitForSingleObject(process.get(), 60000) == WAIT_OBJECT_0;
}

class ProcessWineTest : public ::testing::Test {
 protected:
  ProcessWineTest() : m_dir("process-wine"), m_probe(WinePath(PROCESS_PROBE)) {}
  // Stops the workers, then puts PATH back, since the environment belongs to the whole test
  // program and would carry over into later tests.
  ~ProcessWineTest() override {
    ExternalProcessManager::ShutdownProcesses(m_log.Logger());
    SetEnvironmentVariableW(L"PATH", m_path.c_str());
  }
  void AddToPath(const fs::path& folder) {
    // Builds on the PATH saved at the start, not the current one, so a second call replaces the
    // added folder instead of stacking another.
    SetEnvironmentVariableW(L"PATH", (folder.wstring() + L";" + m_path).c_str());
  }

  TempFolder m_dir;
  fs::path m_probe;
  LogCapture m_log;
  std::wstring m_path = [] {
    // An environment variable holds at most 32767 characters, so with the terminator the buffer
    // always suffices.
    std::vector<wchar_t> b(32768);
    return std::wstring(b.data(), GetEnvironmentVariableW(L"PATH", b.data(), static_cast<DWORD>(b.size())));
  }();
};

TEST_F(ProcessWineTest, WorkersRunInTheJobAndAreTerminated) {
  ASSERT_TRUE(ExternalProcessManager::SpawnProcesses(
      m_log.Logger(), {Quoted(m_probe.string()) + " --sleep 120000", m_dir.Path().string(), 2, "probe"}));
  std::vector<HandleGuard> workers;
  for (const auto& p : ExternalProcessManager::Listed()) {
    workers.push_back(OpenWorker(p.processId));
    ASSERT_TRUE(workers.back());
    BOOL inJob = FALSE;
    ASSERT_TRUE(IsProcessInJob(workers.back().get(), nullptr, &inJob)) << GetLastError();
    EXPECT_TRUE(inJob);
  }
  EXPECT_FALSE(m_log.Has("is not in the add-in's job object")) << m_log.Text();
  ExternalProcessManager::ShutdownProcesses(m_log.Logger());
  for (const auto& w : workers) {
    EXPECT_EQ(WaitForSingleObject(w.get(), 0), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(w.get(), &code);
    EXPECT_EQ(code, 1u);
  }
  EXPECT_TRUE(m_log.Has("terminated successfully")) << m_log.Text();
}

TEST_F(ProcessWineTest, AWorkerStartedAgainRunsInTheJobToo) {
  ASSERT_TRUE(ExternalProcessManager::SpawnProcesses(
      m_log.Logger(), {Quoted(m_probe.string()) + " --sleep 120000", m_dir.Path().string(), 1, "probe"}));
  const std::uint32_t first = ExternalProcessManager::Listed().at(0).processId;
  {
    HandleGuard worker(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first));
    ASSERT_TRUE(worker);
    ASSERT_TRUE(TerminateProcess(worker.get(), 7));
  }
  std::uint32_t again = first;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       again == first && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    again = ExternalProcessManager::Listed().at(0).processId;
  }
  ASSERT_NE(again, first) << m_log.Text();
  EXPECT_TRUE(
      m_log.Has("Process " + std::to_string(first) + " (probe) ended with exit code 7; starting it again in 1000 ms"))
      << m_log.Text();
  HandleGuard worker = OpenWorker(again);
  ASSERT_TRUE(worker);
  BOOL inJob = FALSE;
  ASSERT_TRUE(IsProcessInJob(worker.get(), nullptr, &inJob)) << GetLastError();
  EXPECT_TRUE(inJob);
  EXPECT_FALSE(m_log.Has("is not in the add-in's job object")) << m_log.Text();
}

// Workers that would end 3.5 s after their start share one wait: none is
// waited for past the first second, as waits one after another would be.
TEST_F(ProcessWineTest, AllWorkersShareOneWaitBeforeTheyAreTerminated) {
  ASSERT_TRUE(ExternalProcessManager::SpawnProcesses(
      m_log.Logger(), {Quoted(m_probe.string()) + " --sleep 3500", m_dir.Path().string(), 5, "probe"}));
  ExternalProcessManager::ShutdownProcesses(m_log.Logger());
  const std::string text = m_log.Text();
  size_t terminated = 0;
  for (size_t at = text.find("did not exit gracefully"); at != std::string::npos;
       at = text.find("did not exit gracefully", at + 1)) {
    ++terminated;
  }
  EXPECT_EQ(terminated, 5u) << text;
  EXPECT_EQ(text.find("exited gracefully"), std::string::npos) << text;
}

TEST_F(ProcessWineTest, WorkersEndWithTheProcessThatStartedThem) {
  // The parent starts a sleeping probe, writes its id here and exits at once without a shutdown,
  // so nothing but the system can end the probe.
  const fs::path pidFile = m_dir.Path() / "pid.txt";
  const std::wstring line = L"\"" + WinePath(JOB_PARENT).wstring() + L"\" \"" + m_probe.wstring() + L"\" \"" +
                            pidFile.wstring() + L"\"";
  // CreateProcessW may write to its command line, so it gets a buffer of its own with a
  // terminator.
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  HandleGuard parent(pi.hProcess), thread(pi.hThread);
  ASSERT_EQ(WaitForSingleObject(parent.get(), 120000), WAIT_OBJECT_0);
  // Starts at a value the parent does not return, so a failed query is not taken for success. The
  // parent gives 2 for wrong arguments and 3 when the probe did not start.
  DWORD code = 99;
  GetExitCodeProcess(parent.get(), &code);
  ASSERT_EQ(code, 0u);
  std::uint32_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_NE(pid, 0u);
  // Ends waits one minute while the probe sleeps for two, so a worker that merely runs out its
  // sleep does not pass.
  EXPECT_TRUE(Ends(pid)) << "the worker outlived the process that started it";
}

TEST_F(ProcessWineTest, TheProgramComesFromPathNeverFromTheCurrentOrOwnFolder) {
  // The probe lies beside this test program; a copy lies in the current folder.
  const fs::path here = m_dir.Path() / "current";
  fs::create_directories(here);
  fs::copy_file(m_probe, here / "ombrel_probe_copy.exe");
  const fs::path previous = fs::current_path();
  SetCurrentDirectoryW(here.c_str());
  for (const char* command :
       {"ombrel_probe_copy --exit 0", "process_probe --exit 0", ".\\ombrel_probe_copy --exit 0"}) {
    m_log.Clear();
    EXPECT_FALSE(ExternalProcessManager::SpawnProcesses(m_log.Logger(), {command, "", 1, "probe"})) << command;
    EXPECT_TRUE(m_log.Has("is neither an absolute path nor found in a folder of PATH")) << command;
  }
  SetCurrentDirectoryW(previous.c_str());

  const fs::path bin = m_dir.Path() / Utf8ToPath("bin with blank \xd0\xb6");  // a Cyrillic letter
  fs::create_directories(bin);
  fs::copy_file(m_probe, bin / "ombrel_probe_copy.exe");
  AddToPath(bin);
  const fs::path record = m_dir.Path() / "record.txt";
  const RuntimeConfig config{"ombrel_probe_copy --record \"" + record.string() + "\" --exit 0", m_dir.Path().string(),
                             1, "p"};
  ASSERT_TRUE(ExternalProcessManager::SpawnProcesses(m_log.Logger(), config)) << m_log.Text();
  ASSERT_TRUE(Ends(ExternalProcessManager::Listed().at(0).processId));
  EXPECT_EQ(test::ReadFile(record), "cwd=" + m_dir.Path().string() + "\narg=--record\narg=" + record.string() +
                                        "\narg=--exit\narg=0\nend\n");
}

}  // namespace
}  // namespace ombrel
