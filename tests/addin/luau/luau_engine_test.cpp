// Pool sizing, taking and giving back states, and the engine's lifecycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_engine_core.h"
#include "addin/luau/luau_engine_lifecycle.h"
#include "addin/luau/lua_execution_logger.h"
#include "lua.h"
#include "luau_test_support.h"

namespace ombrel {
namespace {

using test::DestroyAndWait;
using test::LogCapture;

// Matches the start and the end of each line, so whatever names the thread in between doesn't
// matter. The length check comes first because the subtraction for the tail would wrap around on a
// shorter line.
size_t CountWorkerShutdowns(test::CapturingSink& sink) {
  size_t n = 0;
  for (const std::string& line : sink.Lines()) {
    const std::string tail = " shutting down";
    if (line.rfind("Worker thread ", 0) == 0 && line.size() > tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      ++n;
    }
  }
  return n;
}

TEST(PoolSizesTest, FollowsTheHardwareThreadCount) {
  struct Case {
    unsigned threads;
    PoolSizes expected;
  };
  // The synchronous count follows the thread count within 4 to 8, the asynchronous count is twice
  // that, and the workers are half of it rounded down: 7 threads give 7, 14 and 3. Zero, which the
  // standard library reports when the count is unknown, gets the smallest sizes.
  const Case cases[] = {{0, {4, 8, 2}},  {1, {4, 8, 2}},  {3, {4, 8, 2}},   {4, {4, 8, 2}},  {5, {5, 10, 2}},
                        {6, {6, 12, 3}}, {7, {7, 14, 3}}, {8, {8, 16, 4}},  {9, {8, 16, 4}}, {32, {8, 16, 4}}};
  for (const Case& c : cases) {
    const PoolSizes got = ComputePoolSizes(c.threads);
    EXPECT_EQ(got.syncStates, c.expected.syncStates) << c.threads;
    EXPECT_EQ(got.asyncStates, c.expected.asyncStates) << c.threads;
    EXPECT_EQ(got.workers, c.expected.workers) << c.threads;
  }
}

class EngineTest : public ::testing::Test {
 protected:
  // Fixed sizes, so the counts in the tests don't depend on the machine.
  void SetUp() override { engine = std::make_unique<LuauEngine>(PoolSizes{4, 8, 2}); }
  void TearDown() override { EXPECT_TRUE(DestroyAndWait(engine)); }

  // Takes every free state of a pool.
  std::vector<lua_State*> TakeAll(bool async) {
    // The loop ends when a call finds the pool empty and gives up after its short wait. That last
    // call logs a timeout, so tests that look for timeout messages clear the capture first.
    std::vector<lua_State*> taken;
    while (lua_State* L = engine->AcquireState(async, 1)) taken.push_back(L);
    return taken;
  }

  // Declared before the engine, so it exists before SetUp creates the engine and is destroyed
  // after it, with the shutdown messages still captured.
  LogCapture capture;
  std::unique_ptr<LuauEngine> engine;
};

TEST_F(EngineTest, ConstructorSizesPoolsAndLogsItsSteps) {
  EXPECT_EQ(engine->SyncStateCount(), 4u);
  EXPECT_EQ(engine->AsyncStateCount(), 8u);
  EXPECT_EQ(engine->WorkerCount(), 2u);
  // Other sizes than the fixture's engine, so the log lines below can come from this one alone.
  auto another = std::make_unique<LuauEngine>(PoolSizes{5, 10, 3});
  EXPECT_TRUE(capture.Sink().Contains("Starting Luau environment: 5 sync states, 10 async states"));
  EXPECT_TRUE(capture.Sink().Contains("Starting 3 worker threads for async execution (10 Lua states available)"));
  EXPECT_TRUE(capture.Sink().Contains("Luau environment setup complete"));
  EXPECT_TRUE(DestroyAndWait(another));
}

TEST_F(EngineTest, PoolsHandOutEachStateOnceAndPreferEarlierStates) {
  const std::vector<lua_State*> sync = TakeAll(false);
  const std::vector<lua_State*> async = TakeAll(true);
  ASSERT_EQ(sync.size(), 4u);
  ASSERT_EQ(async.size(), 8u);
  // 4 + 8 = 12 distinct pointers: no state is handed out twice, and none belongs to both pools.
  std::set<lua_State*> distinct(sync.begin(), sync.end());
  distinct.insert(async.begin(), async.end());
  EXPECT_EQ(distinct.size(), 12u);

  // A later free state is passed over for an earlier one.
  engine->ReleaseState(sync[3], false);
  // Released after sync[3] but handed out before it, so the position in the pool decides and not
  // the order of release.
  engine->ReleaseState(sync[1], false);
  EXPECT_EQ(engine->AcquireState(false, 100), sync[1]);
  EXPECT_EQ(engine->AcquireState(false, 100), sync[3]);
  for (lua_State* L : sync) engine->ReleaseState(L, false);
  for (lua_State* L : async) engine->ReleaseState(L, true);
  EXPECT_EQ(engine->AcquireState(false, 100), sync[0]);
  engine->ReleaseState(sync[0], false);
}

TEST_F(EngineTest, ReleaseUnderTheWrongPoolLeavesTheStateHeld) {
  lua_State* L = engine->AcquireState(false, 100);
  ASSERT_NE(L, nullptr);
  // The state is looked up in the asynchronous pool and not found there, so it stays marked as
  // held. That is why TakeAll gets three states below.
  engine->ReleaseState(L, true);
  EXPECT_TRUE(capture.Sink().Contains("Attempted to release unknown lua state"));
  const std::vector<lua_State*> rest = TakeAll(false);
  EXPECT_EQ(rest.size(), 3u);
  for (lua_State* s : rest) engine->ReleaseState(s, false);
  engine->ReleaseState(L, false);
  engine->ReleaseState(L, false);  // already free: nothing happens
  EXPECT_EQ(TakeAll(false).size(), 4u);
}

TEST_F(EngineTest, TimeOutWhenThePoolIsTaken) {
  const std::vector<lua_State*> taken = TakeAll(false);
  // Removes the timeout message that TakeAll itself caused, so the checks below see new ones.
  capture.Sink().Clear();
  // With a timeout of 0 the call gives up at once instead of waiting without limit.
  EXPECT_EQ(engine->AcquireState(false, 0), nullptr);
  EXPECT_TRUE(capture.Sink().Contains("Timeout acquiring sync lua state after 0ms"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine->AcquireState(false, 50), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(capture.Sink().Contains("Timeout acquiring sync lua state after 50ms"));
  for (lua_State* L : taken) engine->ReleaseState(L, false);
}

TEST_F(EngineTest, WaitingCallerGetsAStateReleasedOnAnotherThread) {
  const std::vector<lua_State*> taken = TakeAll(true);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    engine->ReleaseState(taken[5], true);
  });
  // The timeout is just an upper bound. With the whole pool taken, the one state that can come
  // back is the one released by the other thread, and the caller has to wake for it.
  EXPECT_EQ(engine->AcquireState(true, 5000), taken[5]);
  releaser.join();
  // The main thread took taken[5] again, so all eight states are held here and each is given back
  // once.
  for (lua_State* L : taken) engine->ReleaseState(L, true);
}

// A caller waiting for a state sleeps: over a second of waiting it uses a
// small part of a second of CPU (a wait that polls without really sleeping,
// as sub-millisecond sleeps do on Windows, uses all of it).
TEST_F(EngineTest, AWaitingCallerSleeps) {
  const std::vector<lua_State*> taken = TakeAll(false);
  std::chrono::nanoseconds cpu{};
  lua_State* got = nullptr;
  std::thread waiter([&] {
    // The CPU time is that of the calling thread, so it has to be read inside the waiting thread.
    // The results are read after join, which makes the plain variables visible without a lock.
    const auto before = test::ThreadCpuTime();
    got = engine->AcquireState(false, 1000);
    cpu = test::ThreadCpuTime() - before;
  });
  waiter.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_LT(cpu, std::chrono::milliseconds(250)) << "CPU time of a one-second wait";

  // Released while it waits: it wakes and takes it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine->ReleaseState(taken[2], false);
  });
  std::thread waiter2([&] {
    const auto before = test::ThreadCpuTime();
    got = engine->AcquireState(false, 5000);
    cpu = test::ThreadCpuTime() - before;
  });
  waiter2.join();
  releaser.join();
  EXPECT_EQ(got, taken[2]);
  // The wait lasts about 300 ms, so a polling loop would use roughly twice this limit.
  EXPECT_LT(cpu, std::chrono::milliseconds(150));
  for (lua_State* L : taken) engine->ReleaseState(L, false);
}

// Every state is held by exactly one thread at a time: each holder marks its
// state and finds nobody else's mark.
TEST_F(EngineTest, ConcurrentCallersNeverShareAState) {
  // Twice as many threads as the pool has states, so callers have to wait for each other
  // throughout.
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> overlaps{0};
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        lua_State* L = engine->AcquireState(false, 5000);
        if (L == nullptr) {
          ++timeouts;
          continue;
        }
        // The stack belongs to the holder alone.
        if (lua_gettop(L) != 0) ++overlaps;
        // The thread number and the round make a mark that another holder would not write; reading
        // back anything else means two threads shared the state.
        lua_pushinteger(L, t);
        lua_pushinteger(L, i);
        if (lua_tointeger(L, -2) != t || lua_tointeger(L, -1) != i) ++overlaps;
        // The next holder expects an empty stack, so the marks have to go before the release.
        lua_settop(L, 0);
        engine->ReleaseState(L, false);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  // A timed-out round skips the check for overlaps, so any timeout would weaken the result above.
  EXPECT_EQ(timeouts.load(), 0);
}

TEST_F(EngineTest, ShutdownLogsItsStepsAndFreesTheStorageOnceTheThreadsEnd) {
  capture.Sink().Clear();
  EXPECT_TRUE(DestroyAndWait(engine));
  auto& sink = capture.Sink();
  const std::vector<std::string> expected = {
      "Shutting down Luau environment",
      "Detaching 2 worker threads",
      "Detaching worker thread 0",
      "Detaching worker thread 1",
      "All worker threads detached (will exit asynchronously)",
      "Detaching reaper thread",
      "Reaper thread detached",
      "Detaching resume thread",
      "Resume thread detached",
      "Skipping Lua state cleanup (4 sync, 8 async states) - worker threads detached",
      "Luau environment shutdown complete"};
  std::vector<std::string> lines = sink.Lines();
  // Walks through the log once and moves on when the next expected line appears. Other lines may
  // stand in between, but the expected ones have to come in this order; on failure, at points to
  // the first one not found.
  size_t at = 0;
  for (const std::string& line : lines) {
    if (at < expected.size() && line == expected[at]) ++at;
  }
  EXPECT_EQ(at, expected.size()) << "missing or out of order: " << (at < expected.size() ? expected[at] : "");
  // With nothing pending, the line about cancelling is left out altogether instead of reporting
  // zero.
  EXPECT_FALSE(sink.Contains("Cancelling 0 pending async executions"));
  EXPECT_TRUE(sink.Contains("Coroutine reaper thread stopped"));
  EXPECT_TRUE(sink.Contains("Resume thread stopped"));
  EXPECT_EQ(CountWorkerShutdowns(sink), 2u);
}

// The reaper waits 30 s and the resume thread 50 ms at a time: an engine whose
// wake-up were lost would keep its storage for up to 30 s.
TEST(EngineLifecycleTest, EveryThreadEndsPromptlyAfterDestruction) {
  LogCapture capture;
  for (int i = 0; i < 20; ++i) {
    auto engine = std::make_unique<LuauEngine>(PoolSizes{4, 8, 2});
    // Even rounds destroy the engine while its threads may still be starting, odd rounds after 1
    // to 19 ms, when they are more likely to be waiting. Both moments have to see the stop.
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(i));
    ASSERT_TRUE(DestroyAndWait(engine, 5)) << "round " << i;
  }
  // 20 rounds with 2 workers each.
  EXPECT_EQ(CountWorkerShutdowns(capture.Sink()), 40u);
}

// Destroying the engine while a worker is inside a long job returns at once;
// the worker finishes that job and the ones queued behind it against storage
// that is still there, and only then is the storage freed.
TEST(EngineLifecycleTest, DestructionDuringAJobLeavesTheWorkersAValidEngine) {
  LogCapture capture;
  auto engine = std::make_unique<LuauEngine>(PoolSizes{4, 8, 2});
  // Fetched while the engine exists, because the job uses it after engine.reset(). It stays valid
  // since the workers keep the shared storage alive.
  LuauEngine::Core& core = engine->SharedCore();
  std::promise<void> entered, proceed;
  std::shared_future<void> go = proceed.get_future().share();
  std::atomic<int> statesUsed{0};
  std::atomic<int> ran{0};
  // The shared future is captured by value and the rest by reference. The locals may be used that
  // way because the test waits for the storage to expire, and so for the jobs, before it ends.
  core.QueueJob([&, go] {
    entered.set_value();
    go.wait();
    // Still a working engine: its async pool serves and takes back states.
    if (lua_State* L = core.AcquireState(true, 1000)) {
      core.ReleaseState(L, true);
      ++statesUsed;
    }
    ++ran;
  });
  // Makes sure that a worker is inside the job before the engine goes away; otherwise the test
  // might destroy an engine with nothing but queued jobs.
  entered.get_future().wait();
  for (int i = 0; i < 5; ++i) core.QueueJob([&] { ++ran; });
  // A weak pointer, since a shared one would itself keep the storage alive and it would not
  // expire.
  const std::weak_ptr<const void> storage = engine->SharedStorage();
  const auto start = std::chrono::steady_clock::now();
  engine.reset();
  // The job is still blocked on go at this point, so a destructor that joined its workers would
  // hang here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(storage.expired());
  proceed.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!storage.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(storage.expired());
  // The blocked job and the five queued behind it: none was dropped by the shutdown.
  EXPECT_EQ(ran.load(), 6);
  EXPECT_EQ(statesUsed.load(), 1);
  EXPECT_EQ(CountWorkerShutdowns(capture.Sink()), 2u);
}

TEST(GlobalEngineTest, SetGlobalLuauEnginePublishesAndWithdraws) {
  LogCapture capture;
  auto engine = std::make_unique<LuauEngine>(PoolSizes{4, 8, 2});
  SetGlobalLuauEngine(engine.get());
  EXPECT_EQ(g_luau_engine.load(), engine.get());
  // The global is a plain pointer that doesn't own the engine, so it is withdrawn before the
  // engine is destroyed.
  SetGlobalLuauEngine(nullptr);
  EXPECT_EQ(g_luau_engine.load(), nullptr);
  EXPECT_TRUE(DestroyAndWait(engine));
}

TEST(EngineLifecycleTest, CreateReplacesAndShutdownWithdrawsTheEngine) {
  LogCapture capture;
  auto log = spdlog::default_logger();
  std::unique_ptr<LuauEngine> owner;
  // With a null last argument no scripts are found, and creating the engine still succeeds.
  ASSERT_TRUE(CreateLuauEngine(log, owner, nullptr));
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(g_luau_engine.load(), owner.get());
  EXPECT_TRUE(capture.Sink().Contains("Creating Luau engine"));
  EXPECT_TRUE(capture.Sink().Contains("No Luau scripts loaded from resources"));

  // The old engine's shutdown must already see its successor published.
  struct PublishedAtShutdown : spdlog::sinks::base_sink<std::mutex> {
    std::atomic<LuauEngine*> seen{nullptr};
    std::atomic<bool> hit{false};
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // The payload has a length and no promised terminating zero, hence the string_view. The flag
      // keeps the first shutdown seen, so a later one cannot overwrite the answer.
      if (std::string_view(msg.payload.data(), msg.payload.size()) == "Shutting down Luau environment" && !hit) {
        seen = g_luau_engine.load();
        hit = true;
      }
    }
    void flush_() override {}
  };
  auto recorder = std::make_shared<PublishedAtShutdown>();
  GetLuaExecutionLogger()->sinks().push_back(recorder);
  // Kept for comparing addresses; the engine behind it is gone after the next call and must not be
  // used through this pointer.
  LuauEngine* const firstEngine = owner.get();
  const std::weak_ptr<const void> first = owner->SharedStorage();
  ASSERT_TRUE(CreateLuauEngine(log, owner, nullptr));
  EXPECT_EQ(g_luau_engine.load(), owner.get());
  auto& sinks = GetLuaExecutionLogger()->sinks();
  // Takes the recorder out again, so the shared logger doesn't carry it into later tests.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), recorder), sinks.end());
  ASSERT_TRUE(recorder->hit);
  // The old engine's first shutdown line was logged with the new engine already global, so a
  // caller reading the global during the change doesn't meet the old one.
  EXPECT_EQ(recorder->seen.load(), owner.get());
  EXPECT_NE(recorder->seen.load(), firstEngine);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!first.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(first.expired());

  const std::weak_ptr<const void> second = owner->SharedStorage();
  // Clears both the owner and the global, as the next checks show, while the storage goes once the
  // detached threads end. The wait for that shares the deadline set above for the first engine.
  ShutdownLuauEngine(owner);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(g_luau_engine.load(), nullptr);
  ShutdownLuauEngine(owner);  // nothing left: nothing happens
  while (!second.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(second.expired());
}

TEST(TestScriptCompilerTest, EmitsBytecodeVersionSixWithTypeInformationThree) {
  // The compiler helper of the tests has to emit the same two version bytes as the build tool, so
  // that scripts compiled here are in the format of the shipped ones.
  const std::string bytecode = test::CompileLuau("return 1");
  ASSERT_GE(bytecode.size(), 2u);
  EXPECT_EQ(bytecode[0], 6);
  EXPECT_EQ(bytecode[1], 3);
}

}  // namespace
}  // namespace ombrel
