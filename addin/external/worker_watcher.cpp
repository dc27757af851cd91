#include "addin/external/worker_watcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "addin/external/external_process.h"
#include "common/platform.h"

namespace ombrel {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct WorkerWatcher::Run {
  std::atomic<bool> stop{false};
  std::condition_variable wake;
  std::shared_ptr<spdlog::logger> logger;  // guarded by g_external_processes_lock
  platform::ModuleHandle pin = nullptr;
};

namespace {

int ModuleAnchor;

// How often the list is looked at when no record asks for sooner.
constexpr milliseconds kIdlePoll{250};

// The record's worker ended (`what` says how) at `now`: it waits for its
// pause, or it is given up.
void AfterEnd(ExternalProcess& p, Clock::time_point now, const std::string& what, spdlog::logger& log) {
  const auto pause = p.restarts.Ended(p.startedAt, now);
  if (!pause) {
    p.givenUp = true;
    const WorkerRestartPolicy& policy = p.restarts.Policy();
    log.error("Worker {} (PID {}) given up after {} restarts in {:g} s; it stays ended until the add-in opens again",
              p.config.process_name, p.ProcessId(), policy.restartsPerWindow,
              std::chrono::duration<double>(policy.window).count());
    return;
  }
  log.warn("Process {} ({}) {}; starting it again in {} ms", p.ProcessId(), p.config.process_name, what,
           pause->count());
  p.restartAt = now + *pause;
}

void StartAgain(ExternalProcess& p, Clock::time_point now, spdlog::logger& log) {
  p.restartAt.reset();
  p.restarts.Tried(now);
  const std::uint32_t was = p.ProcessId();
  platform::StartedProcess started;
  try {
    started = p.starter(p.start);
  } catch (const std::exception& e) {
    log.error("Starting process {} again threw: {}", was, e.what());
  } catch (...) {
    log.error("Starting process {} again threw", was);
  }
  if (!started.process) {
    log.error("Failed to start process {} ({}) again: {} (error code: {})", was, p.config.process_name,
              StartErrorText(started.error), started.error);
    AfterEnd(p, now, "could not be started", log);
    return;  // the record keeps the process that ended
  }
  p.process = std::move(started.process);
  p.startedAt = now;
  log.info("Process {} ({}) started again with PID {}", was, p.config.process_name, p.ProcessId());
  WarnOutsideJob(log, p.ProcessId(), started.inJob);
}

void LookAt(ExternalProcess& p, Clock::time_point now, spdlog::logger& log) {
  if (p.givenUp) return;
  if (!p.restartAt) {
    if (platform::WaitForExit(p.process, milliseconds(0)) != platform::WaitResult::Exited) return;
    const auto code = platform::ExitCode(p.process);
    AfterEnd(p, now, code ? "ended with exit code " + std::to_string(*code) : std::string("ended"), log);
  }
  if (p.restartAt && *p.restartAt <= now) StartAgain(p, now, log);
}

void WatchLoop(const std::shared_ptr<WorkerWatcher::Run>& run) {
  std::unique_lock<std::mutex> lock(g_external_processes_lock);
  try {
    while (!run->stop.load()) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = now + kIdlePoll;
      for (ExternalProcess& p : g_external_processes) {
        LookAt(p, now, *run->logger);
        if (!p.givenUp) next = std::min(next, p.restartAt.value_or(now + p.restarts.Policy().poll));
      }
      run->wake.wait_until(lock, next, [&] { return run->stop.load(); });
    }
  } catch (const std::exception& e) {
    run->logger->error("The worker watch ended; workers that end are not started again: {}", e.what());
  } catch (...) {
    run->logger->error("The worker watch ended; workers that end are not started again");
  }
}

}  // namespace

WorkerWatcher& WorkerWatcher::Instance() {
  // Never destroyed: a thread left running at process exit still finds it.
  static WorkerWatcher* const watcher = new WorkerWatcher();
  return *watcher;
}

void WorkerWatcher::Watch(std::shared_ptr<spdlog::logger> logger) {
  std::lock_guard<std::mutex> lock(g_external_processes_lock);
  if (m_run) {
    m_run->logger = std::move(logger);
    return;
  }
  auto run = std::make_shared<Run>();
  run->logger = logger;
  // The thread runs the module's code: it stays mapped until the thread has ended.
  run->pin = platform::PinModule(&ModuleAnchor);
  try {
    m_thread = std::thread([run] { WatchLoop(run); });
  } catch (const std::system_error& e) {
    platform::UnpinModule(run->pin);
    logger->error("Workers that end cannot be started again: {}", e.what());
    return;
  }
  m_run = std::move(run);
}

void WorkerWatcher::Stop() {
  const std::shared_ptr<Run> run = std::move(m_run);
  if (!run) return;
  {
    std::lock_guard<std::mutex> lock(g_external_processes_lock);
    run->stop.store(true);
  }
  run->wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  platform::UnpinModule(run->pin);
}

void WorkerWatcher::Abandon() noexcept {
  const std::shared_ptr<Run> run = std::move(m_run);
  if (!run) return;
  // Without the lock, which the thread may hold: it sees the flag at its next look.
  run->stop.store(true);
  run->wake.notify_all();
  // Its pin stays, so its code stays mapped for as long as it may still run.
  if (m_thread.joinable()) m_thread.detach();
}

}  // namespace ombrel
