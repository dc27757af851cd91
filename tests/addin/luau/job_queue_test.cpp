// The engine's job queue on its own: order, draining at stop, and workers
// that outlive the jobs that throw.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "addin/luau/job_queue.h"
#include "luau_test_support.h"

namespace ombrel {
namespace {

TEST(JobQueueTest, JobsRunInOrderAndAStopDrainsTheQueue) {
  test::LogCapture capture;
  JobQueue queue;
  std::vector<int> ran;  // one worker: no lock needed
  for (int i = 0; i < 5; ++i) queue.Push([&ran, i] { ran.push_back(i); });
  queue.Push([] { throw std::runtime_error("job failed"); });
  queue.Push([] { throw 7; });
  for (int i = 5; i < 10; ++i) queue.Push([&ran, i] { ran.push_back(i); });
  queue.Stop();
  EXPECT_TRUE(queue.Stopped());
  std::thread worker([&queue] { queue.RunWorker(); });
  worker.join();  // returns only once the queue is empty
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_TRUE(capture.Sink().Contains("Exception in engine job: job failed"));
  EXPECT_TRUE(capture.Sink().Contains("Unknown exception in engine job"));
}

TEST(JobQueueTest, IdleWorkersWakeForNewJobsAndForTheStop) {
  test::LogCapture capture;
  JobQueue queue;
  std::atomic<int> ran{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&queue] { queue.RunWorker(); });
  for (int i = 0; i < 100; ++i) queue.Push([&ran] { ++ran; });
  while (ran.load() < 100) std::this_thread::yield();
  queue.Stop();
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace ombrel
