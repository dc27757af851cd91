#pragma once
// The thread that sees a listed worker end and starts it again when its
// restart schedule allows, until it is stopped.
#include <memory>
#include <thread>

#include "spdlog/logger.h"

namespace ombrel {

class WorkerWatcher {
 public:
  static WorkerWatcher& Instance();

  // Watches g_external_processes, starting the thread unless it runs; its
  // messages go to `logger` from now on.
  void Watch(std::shared_ptr<spdlog::logger> logger);
  // Ends the thread and waits for it: once this returns nothing is started again.
  void Stop();
  // At unload under the loader lock: the thread is told to stop, never waited for.
  void Abandon() noexcept;
  bool Watching() const { return m_run != nullptr; }

  struct Run;  // one thread's state, which it keeps until it ends

 private:
  // Only the thread that opens, closes or unloads the add-in touches these.
  std::shared_ptr<Run> m_run;
  std::thread m_thread;
};

}  // namespace ombrel
