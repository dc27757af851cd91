// Workers that end are started again: the schedule of pauses and the bound,
// and the watcher with real short-lived processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>

#include "addin/external/external_process_manager.h"
#include "addin/external/program_resolution.h"
#include "addin/external/worker_restarts.h"
#include "addin/external/worker_watcher.h"
#include "external_test_support.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::LogCapture;
using test::TempFolder;

// Each search resumes one character after the last match, so overlapping matches count too.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RestartSchedule, PausesDoubleToTheCapStartAnewAfterASteadyRunAndTheBoundGivesUp) {
  // The first pause is 1 s, the cap 8 s and the bound 5 restarts; the two other spans are a minute
  // each.
  const WorkerRestartPolicy policy{1000ms, 8000ms, 60000ms, 5, 60000ms};
  // The schedule is told every time it needs, so minutes of restarts are checked without sleeping.
  const Clock::time_point t0{};
  const auto at = [&](long long ms) { return t0 + milliseconds(ms); };
  struct Step {
    long long started, ended;         // the run that ended
    std::optional<long long> pause;  // nothing: given up
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;  // each pause taken is followed by a try at its end
  };
  // In the first case the tries fall at 1010, 3020, 7030, 15040 and 23050, so the end at 23060
  // finds five within a minute and gives up. In the second, the run from 3020 to 63020 lasts
  // exactly 60000 ms and already counts as steady. In the third, the window at 61011 reaches back
  // to 1011 and drops the try at 1010, but that run was shorter than a minute, so the pause stays
  // at the cap.
  const std::vector<Case> cases = {
      {"ends at once: 1, 2, 4, 8, capped at 8 s, then the sixth end within a minute gives up",
       {{0, 10, 1000}, {1010, 1020, 2000}, {3020, 3030, 4000}, {7030, 7040, 8000}, {15040, 15050, 8000},
        {23050, 23060, std::nullopt}}},
      {"a run of a minute starts the pauses anew",
       {{0, 10, 1000}, {1010, 1020, 2000}, {3020, 63020, 1000}, {64020, 64030, 2000}}},
      {"tries older than the window no longer count",
       {{0, 10, 1000}, {1010, 1020, 2000}, {3020, 3030, 4000}, {7030, 7040, 8000}, {15040, 15050, 8000},
        {23050, 61011, 8000}}},
      {"a start that failed is an end at once",
       {{0, 10, 1000}, {1010, 1010, 2000}, {3010, 3010, 4000}}},
  };
  for (const Case& c : cases) {
    RestartSchedule schedule(policy);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const auto pause = schedule.Ended(at(s.started), at(s.ended));
      // Must be fatal, because the lines below read both optionals.
      ASSERT_EQ(pause.has_value(), s.pause.has_value()) << c.label << ", step " << i;
      if (!pause) break;
      EXPECT_EQ(pause->count(), *s.pause) << c.label << ", step " << i;
      // Records the try at the end of its pause, such as 10 + 1000 = 1010, which is where the next
      // step starts. These recorded tries are what the bound counts.
      schedule.Tried(at(s.ended) + *pause);
    }
  }
}

// Every start the manager asks for, with the time it was asked; from the
// `failFrom`th on, none succeeds.
struct Starts {
  // Starts can be recorded on another thread while the test reads them, so times is touched only
  // under this lock.
  std::mutex lock;
  std::vector<Clock::time_point> times;
  int failFrom = INT_MAX;

  size_t Size() {
    std::lock_guard<std::mutex> g(lock);
    return times.size();
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> g(lock);
    return times;
  }
};

// The starter shares ownership of the record, so it stays valid when a test replaces m_starts with
// a new one.
ExternalProcessManager::Starter Recording(const std::shared_ptr<Starts>& starts) {
  return [starts](const platform::ProcessStart& start) {
    {
      std::lock_guard<std::mutex> g(starts->lock);
      starts->times.push_back(Clock::now());
      // The start is recorded before this check, so a failed one counts as well. With failFrom at
      // 2, the first start goes through and the second is the first to fail.
      if (static_cast<int>(starts->times.size()) >= starts->failFrom) return platform::StartedProcess{{}, 5, false};
    }
    return platform::StartProcess(start);
  };
}

class WorkerRestartTest : public ::testing::Test {
 protected:
  WorkerRestartTest() : m_dir("worker-restart") {}
  // The manager is reached through static calls, so workers left over would carry on into the next
  // test. This runs after a failed ASSERT too, while the log and the folder still exist.
  ~WorkerRestartTest() override { ExternalProcessManager::ShutdownProcesses(m_log.Logger()); }

  RuntimeConfig Probe(const std::string& arguments, int count = 1) {
    return {Quoted(PROCESS_PROBE) + " " + arguments, m_dir.Path().string(), count, "probe"};
  }
  bool Spawn(const RuntimeConfig& config, const WorkerRestartPolicy& policy) {
    return ExternalProcessManager::SpawnProcesses(m_log.Logger(), config, Recording(m_starts), policy);
  }
  template <typename Done>
  static bool Eventually(Done done, milliseconds within = 60s) {
    // Polls until the deadline, then asks once more, so a condition met during the last sleep
    // still counts.
    for (const auto end = Clock::now() + within; Clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  TempFolder m_dir;
  LogCapture m_log;
  std::shared_ptr<Starts> m_starts = std::make_shared<Starts>();
};

TEST_F(WorkerRestartTest, AWorkerThatEndsIsStartedAgainWithItsLineAndFolderAfterGrowingPauses) {
  const fs::path record = m_dir.Path() / "record.txt";
  ASSERT_TRUE(Spawn(Probe("--record \"" + record.string() + "\" --exit 3"), {100ms, 400ms, 60s, 5, 60s, 10ms}));
  ASSERT_TRUE(Eventually([&] { return m_starts->Size() >= 4; })) << m_log.Text();
  // More than four starts may have happened by now. Restarts are stopped before the times are
  // copied, so that the counts below can be compared with times.size().
  ExternalProcessManager::StopRestarting();

  const auto times = m_starts->Times();
  const milliseconds pauses[] = {100ms, 200ms, 400ms};
  for (size_t i = 0; i < 3; ++i) {
    // The gap also holds the run of the worker itself, so only a lower limit can be checked.
    EXPECT_GE(times[i + 1] - times[i], pauses[i]) << "start " << i + 1;
    EXPECT_TRUE(m_log.Has("(probe) ended with exit code 3; starting it again in " + std::to_string(pauses[i].count()) +
                          " ms"))
        << m_log.Text();
  }
  EXPECT_EQ(Count(m_log.Text(), "(probe) started again with PID "), times.size() - 1) << m_log.Text();
  EXPECT_TRUE(m_log.Has("Successfully spawned 1 process(es)"));

  // The last worker may still be writing, so wait for one end mark per start before comparing the
  // whole file.
  ASSERT_TRUE(Eventually([&] { return Count(test::ReadFile(record), "end\n") >= times.size(); }));
  // Each run appends its folder and arguments. Identical blocks show that every restart used the
  // same line and folder.
  const std::string one = "cwd=" + m_dir.Path().string() + "\narg=--record\narg=" + record.string() +
                          "\narg=--exit\narg=3\nend\n";
  std::string all;
  for (size_t i = 0; i < times.size(); ++i) all += one;
  EXPECT_EQ(test::ReadFile(record), all);
}

TEST_F(WorkerRestartTest, PastTheBoundTheWorkerIsGivenUpAndAFailedStartCounts) {
  struct Case {
    const char* label;
    int failFrom;
  };
  for (const Case c : {Case{"the worker ends at once", INT_MAX}, Case{"no start again succeeds", 2}}) {
    m_log.Clear();
    m_starts = std::make_shared<Starts>();
    // Set before the spawn, as the starter reads it from the first start on. The value 2 lets that
    // first start succeed.
    m_starts->failFrom = c.failFrom;
    ASSERT_TRUE(Spawn(Probe("--exit 3"), {10ms, 40ms, 60s, 3, 60s, 5ms})) << c.label;
    const auto first = ExternalProcessManager::Listed().at(0).processId;
    ASSERT_TRUE(Eventually([&] { return m_log.Has("given up after"); })) << c.label << "\n" << m_log.Text();
    std::this_thread::sleep_for(400ms);  // ten times the longest pause
    // One first start and three restarts, whether or not the restarts succeeded.
    EXPECT_EQ(m_starts->Size(), 4u) << c.label << "\n" << m_log.Text();
    const std::string text = m_log.Text();
    EXPECT_EQ(Count(text, "given up after 3 restarts in 60 s"), 1u) << c.label << "\n" << text;
    if (c.failFrom == INT_MAX) {
      EXPECT_EQ(Count(text, "started again with PID"), 3u) << c.label << "\n" << text;
    } else {
      // No restart gave a new process, so the message still names the first PID.
      EXPECT_TRUE(m_log.Has("Worker probe (PID " + std::to_string(first) + ") given up after 3 restarts in 60 s"))
          << text;
      EXPECT_EQ(Count(text, "Failed to start process " + std::to_string(first) + " (probe) again: "), 3u) << text;
      // Three starts fail, but only the first two are followed by another pause; the third ends in
      // giving up.
      EXPECT_EQ(Count(text, "could not be started; starting it again in"), 2u) << text;
    }
    // The next case needs an empty list, as it reads its worker at index 0.
    ExternalProcessManager::ShutdownProcesses(m_log.Logger());
    EXPECT_TRUE(m_log.Has("exited gracefully")) << c.label << "\n" << m_log.Text();
  }
}

TEST_F(WorkerRestartTest, ACloseDuringAPauseStartsNothing) {
  // Both workers end at once, and the long pause leaves time to close while both restarts are
  // pending.
  ASSERT_TRUE(Spawn(Probe("--exit 3", 2), {1500ms, 1500ms, 60s, 5, 60s, 10ms}));
  ASSERT_TRUE(Eventually([&] { return Count(m_log.Text(), "starting it again in 1500 ms") == 2; })) << m_log.Text();
  ExternalProcessManager::ShutdownProcesses(m_log.Logger());
  EXPECT_FALSE(WorkerWatcher::Instance().Watching());
  EXPECT_EQ(Count(m_log.Text(), "exited gracefully"), 2u) << m_log.Text();
  // Longer than the 1500 ms pause, so a restart that was still pending would show up.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(m_starts->Size(), 2u) << m_log.Text();
  EXPECT_FALSE(m_log.Has("started again")) << m_log.Text();
}

TEST_F(WorkerRestartTest, AKilledWorkerIsStartedAgainAndTheOthersRunOn) {
  ASSERT_TRUE(Spawn(Probe("--sleep 120000", 2), {50ms, 50ms, 60s, 5, 60s, 10ms}));
  const auto before = ExternalProcessManager::Listed();
  ASSERT_EQ(::kill(static_cast<pid_t>(before[0].processId), SIGKILL), 0);
  // The new worker takes the place of the killed one in the list, so index 0 is watched and index
  // 1 must stay unchanged.
  ASSERT_TRUE(Eventually([&] { return ExternalProcessManager::Listed()[0].processId != before[0].processId; }))
      << m_log.Text();
  const auto after = ExternalProcessManager::Listed();
  EXPECT_EQ(after[1].processId, before[1].processId);
  EXPECT_EQ(after[0].config.command, before[0].config.command);
  // Signal 0 sends nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(after[0].processId), 0), 0) << "the new worker runs";
  // A process ended by a signal is reported as 128 plus its number: SIGKILL is 9, which gives 137.
  EXPECT_TRUE(m_log.Has("Process " + std::to_string(before[0].processId) +
                        " (probe) ended with exit code 137; starting it again in 50 ms"))
      << m_log.Text();
  EXPECT_TRUE(m_log.Has("Process " + std::to_string(before[0].processId) + " (probe) started again with PID " +
                        std::to_string(after[0].processId)))
      << m_log.Text();

  ExternalProcessManager::ShutdownProcesses(m_log.Logger());
  EXPECT_FALSE(WorkerWatcher::Instance().Watching());
  EXPECT_EQ(Count(m_log.Text(), "terminated successfully"), 2u) << m_log.Text();
  // Two first starts and one restart; shutting down adds none.
  EXPECT_EQ(m_starts->Size(), 3u);
}

TEST_F(WorkerRestartTest, TheUnloadPathLeavesTheWatcherAndNothingIsStartedAgain) {
  ASSERT_TRUE(Spawn(Probe("--sleep 120000", 2), {10ms, 10ms, 60s, 5, 60s, 5ms}));
  ExternalProcessManager::ShutdownProcesses(m_log.Logger(), ProcessShutdown::TerminateNow);
  EXPECT_FALSE(WorkerWatcher::Instance().Watching());
  EXPECT_TRUE(ExternalProcessManager::Listed().empty());
  // Thirty times the restart pause, so a restart caused by the termination would have been
  // recorded.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m_starts->Size(), 2u) << m_log.Text();
  EXPECT_FALSE(m_log.Has("starting it again")) << m_log.Text();

  // A later open watches its own workers again.
  ASSERT_TRUE(Spawn(Probe("--exit 3"), {10ms, 10ms, 60s, 5, 60s, 5ms}));
  ASSERT_TRUE(Eventually([&] { return m_log.Has("started again with PID"); })) << m_log.Text();
}

}  // namespace
}  // namespace ombrel
