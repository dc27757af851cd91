// The completion of asynchronous calls: what is cached, what is not, "D"
// after the store, and no exception out of the engine's callback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "addin/rtd/async_completion.h"
#include "bridge_fixture.h"
#include "failing_allocation.h"

namespace ombrel {
namespace {

using test::FreshTopic;

class Completion : public test::BridgeTest {};

XLValue Int(int v) {
  XLOPER12 x{};
  x.xltype = xltypeInt;
  x.val.w = v;
  return XLValue::Copy(&x);
}

TEST_F(Completion, FinalResultsAreCachedCompleteThenTheTopicIsDirty) {
  // An error cell, and a short second row whose last cell is empty (nil).
  const XLValue array = XLValue::FromCellGrid({{1.0, WString(OMBREL_W("#DIV/0!"))}, {true}});
  struct Case {
    XLValue result;
    CachedValue cached;
  };
  Case cases[] = {
      {Int(42), 42.0},
      {XLValue(42.5), 42.5},
      {XLValue(true), true},
      {XLValue(WString(OMBREL_W("hello"))), WString(OMBREL_W("hello"))},
      {XLValue(WString(OMBREL_W("#N/A"))), WString(OMBREL_W("#N/A"))},
      {XLValue::Copy(array.Oper()), CellGrid{{1.0, WString()}, {true, WString()}}},
      {XLValue(), WString(OMBREL_W("#VALUE!"))},                       // nil
      {XLValue::Error(xlerrValue), WString(OMBREL_W("#N/A"))},         // the script failed
      // Arrays without cells ({{}}, {{},{}}): Excel has no form for them.
      {XLValue::FromCellGrid({{}}), WString(OMBREL_W("#VALUE!"))},
      {XLValue::FromNumberGrid({{}, {}}), WString(OMBREL_W("#VALUE!"))},
      {XLValue::FromCellGrid({}), WString(OMBREL_W("#VALUE!"))},
  };
  for (Case& c : cases) {
    const WString topic = FreshTopic("final");
    const WString key = OMBREL_W("F|n:") + topic;
    MakeAsyncResultCallback(topic, key)(std::move(c.result));
    const auto entry = RTDCache::Instance().Get(topic);
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->complete);
    EXPECT_EQ(entry->value, c.cached);
    EXPECT_EQ(entry->key, key) << "the call's key text goes with its value";
    EXPECT_TRUE(WaitForDirty(topic));
  }
}

// An external call's cell recalculated while its topic waited may have been
// the recalculation the server's notification caused, before the broadcast
// came: that broadcast marks the topic dirty once more, so the cell is
// calculated again and finds the value.
TEST_F(Completion, ABroadcastAfterItsCellsRecalculationMarksTheTopicDirtyAgain) {
  using namespace std::chrono_literals;
  RTDCache& cache = RTDCache::Instance();
  const WString renewed = FreshTopic("renewed"), untouched = FreshTopic("untouched");
  for (const WString& topic : {renewed, untouched}) cache.Set(topic, CacheEntry{WString(OMBREL_W("#N/A")), false});
  cache.NoteRenewedWhilePending(renewed);
  cache.ProcessBroadcast(WideToUtf8(renewed), "F", "i:3");
  cache.ProcessBroadcast(WideToUtf8(untouched), "F", "i:4");
  EXPECT_EQ(cache.Get(renewed)->value, CachedValue(3.0));
  EXPECT_TRUE(WaitForDirty(renewed));
  EXPECT_FALSE(WaitForDirty(untouched, 300ms));
  cache.ProcessBroadcast(WideToUtf8(renewed), "F", "i:5");  // complete already: ignored
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(s_mutex);
  EXPECT_EQ(s_dirty[WideToUtf8(renewed)].size(), 1u);
}

TEST_F(Completion, NoFreeStateIsNotAFinalValue) {
  const WString topic = FreshTopic("transient");
  const auto start = std::chrono::steady_clock::now();
  OnAsyncResult(topic, OMBREL_W("T|_"), XLValue::Error(xlerrNA));
  EXPECT_FALSE(RTDCache::Instance().Get(topic).has_value());
  // Excel is told all the same, after a pause, so the cell is calculated
  // again and retries without spinning.
  EXPECT_TRUE(WaitForDirty(topic));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kTransientRetryDelay);
}

TEST_F(Completion, NoExceptionLeavesTheCallbackWhereverAnAllocationFails) {
  // Every allocation of a completion in turn fails; the callback returns
  // (it is noexcept: an escaping exception would end the program), and the
  // topic ends complete, with the value or #VALUE!, or uncached.
  bool finishedWithoutFailure = false;
  for (long allowed = 0; allowed < 200 && !finishedWithoutFailure; ++allowed) {
    const WString topic = FreshTopic("alloc");
    XLValue result(WString(OMBREL_W("a text long enough to need the heap, surely")));
    {
      test::FailingAllocations failing(allowed);
      OnAsyncResult(topic, OMBREL_W("A|_"), std::move(result));
      finishedWithoutFailure = !failing.Refused();
    }
    if (const auto entry = RTDCache::Instance().Get(topic)) {
      EXPECT_TRUE(entry->complete);
    }
  }
  EXPECT_TRUE(finishedWithoutFailure) << "the completion needs more than 200 allocations";
}

TEST_F(Completion, DirtyNeedsAsyncSupport) {
  g_async_initialized.store(false);
  EXPECT_FALSE(SendRTDDirtyComplete(FreshTopic("off")));
  g_async_initialized.store(true);
}

}  // namespace
}  // namespace ombrel
