#include "rtd_server/core/topic_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/text_conversion.h"

namespace ombrel::rtd {
namespace {

WString W(const char* s) { return Utf8ToWide(s); }

std::vector<std::pair<TopicId, TopicValue>> Drain(TopicTable& table) {
  std::vector<std::pair<TopicId, TopicValue>> out;
  table.Refresh([&](const std::vector<DirtyTopic>& dirty) {
    for (const auto& d : dirty) out.emplace_back(d.topicId, *d.value);
    return true;
  });
  return out;
}

// The same string connected under 1 and then 2: disconnecting 1 must leave
// the string reaching 2, which is still connected.
TEST(TopicTable, DisconnectKeepsAnIndexEntryThatMapsToAnotherTopic) {
  TopicTable table;
  table.Connect(1, {W("T")}, W("T"));
  table.Connect(2, {W("T")}, W("T"));
  EXPECT_EQ(table.Lookup(W("T")), 2);
  EXPECT_EQ(table.Disconnect(1), W("T"));
  EXPECT_EQ(table.Lookup(W("T")), 2);
  EXPECT_EQ(table.Disconnect(2), W("T"));
  EXPECT_EQ(table.Lookup(W("T")), std::nullopt);
}

// A topic whose first element was not a string has no index entry; its first
// string belongs to another topic's entry, which must survive.
TEST(TopicTable, DisconnectErasesOnlyTheIndexStringItEntered) {
  TopicTable table;
  table.Connect(3, {W("S")}, W("S"));
  table.Connect(4, {W("S")}, WString());  // lower bound was not a string
  EXPECT_EQ(table.Disconnect(4), W("S"));
  EXPECT_EQ(table.Lookup(W("S")), 3);
}

TEST(TopicTable, ReconnectionUnderAnotherStringDropsTheOldEntry) {
  TopicTable table;
  table.Connect(1, {W("old")}, W("old"));
  table.Connect(1, {W("new")}, W("new"));
  EXPECT_EQ(table.Lookup(W("old")), std::nullopt);
  EXPECT_EQ(table.Lookup(W("new")), 1);
}

TEST(TopicTable, ReconnectionResetsTheValueAndIsNotDirty) {
  TopicTable table;
  table.Connect(1, {W("a")}, W("a"));
  ASSERT_TRUE(table.Change(1, [](TopicData& t) { t.value = 2.0; }));
  EXPECT_EQ(Drain(table).size(), 1u);
  table.Connect(1, {W("b"), W("c")}, W("b"));
  EXPECT_TRUE(Drain(table).empty());
  ASSERT_TRUE(table.Change(1, [](TopicData& t) { EXPECT_EQ(t.value, TopicValue(Placeholder{})); }));
}

// Each topic is listed once until the next refresh, in order of its first
// change, with its latest value; a peer repeating changes cannot grow the list.
TEST(TopicTable, RefreshListsEachTopicOnceInOrderOfFirstChange) {
  TopicTable table;
  table.Connect(1, {W("a")}, W("a"));
  table.Connect(2, {W("b")}, W("b"));
  table.Connect(3, {W("c")}, W("c"));
  table.Change(2, [](TopicData& t) { t.value = 1.0; });
  table.Change(1, [](TopicData& t) { t.value = 2.0; });
  table.Change(3, [](TopicData& t) { t.value = 3.0; });
  for (int i = 0; i < 100000; ++i) {
    table.Change(2, [i](TopicData& t) { t.value = static_cast<double>(i); });
  }
  table.Change(1, [](TopicData& t) { t.value = 4.0; });
  table.Disconnect(3);
  EXPECT_EQ(Drain(table), (std::vector<std::pair<TopicId, TopicValue>>{{2, 99999.0}, {1, 4.0}}));
  EXPECT_TRUE(Drain(table).empty());
  // After a refresh a change lists the topic again.
  table.Change(1, [](TopicData& t) { t.value = 5.0; });
  EXPECT_EQ(Drain(table), (std::vector<std::pair<TopicId, TopicValue>>{{1, 5.0}}));
}

// A change that throws leaves the list as it was, so the topic is listed
// again by its next change.
TEST(TopicTable, AFailedChangeIsNotListed) {
  TopicTable table;
  table.Connect(1, {W("a")}, W("a"));
  EXPECT_THROW(table.Change(1, [](TopicData&) { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_TRUE(Drain(table).empty());
  table.Change(1, [](TopicData& t) { t.value = 1.0; });
  EXPECT_EQ(Drain(table).size(), 1u);
}

TEST(TopicTable, FailedRefreshKeepsTheDirtyList) {
  TopicTable table;
  table.Connect(1, {W("a")}, W("a"));
  table.Change(1, [](TopicData&) {});
  EXPECT_EQ(table.Refresh([](const std::vector<DirtyTopic>&) { return false; }), 1u);
  EXPECT_EQ(Drain(table).size(), 1u);
}

TEST(TopicTable, ChangeOfAnUnknownTopicMarksNothing) {
  TopicTable table;
  bool called = false;
  EXPECT_FALSE(table.Change(9, [&](TopicData&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(Drain(table).empty());
}


// A completion by topic string reaches its topic in either order: changed at
// once when connected, else applied when a topic connects with that string.
TEST(TopicTable, ACompletionReachesItsTopicInEitherConnectOrder) {
  struct Case {
    const char* name;
    bool connectFirst;
    std::optional<TopicValue> value;
  };
  const Case cases[] = {
      {"C after connecting", true, TopicValue(W("s:v"))},
      {"D after connecting", true, std::nullopt},
      {"C before connecting", false, TopicValue(W("s:v"))},
      {"D before connecting", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopicTable table;
    const TopicValue expected = c.value.value_or(Placeholder{});
    if (c.connectFirst) {
      std::optional<TopicValue> handed;
      EXPECT_FALSE(table.Connect(4, {W("T")}, W("T"), TopicTable::Clock::now(), &handed));
      const Completion done = table.Complete(W("T"), c.value);
      EXPECT_TRUE(done.changed);
      EXPECT_EQ(done.firstString, W("T"));
    } else {
      EXPECT_FALSE(table.Complete(W("T"), c.value).changed);
      EXPECT_EQ(table.PendingCount(), 1u);
      EXPECT_TRUE(Drain(table).empty());
      std::optional<TopicValue> handed;
      EXPECT_TRUE(table.Connect(4, {W("T")}, W("T"), TopicTable::Clock::now(), &handed));
      EXPECT_EQ(handed, c.value);
    }
    EXPECT_EQ(table.PendingCount(), 0u);
    EXPECT_EQ(Drain(table), (std::vector<std::pair<TopicId, TopicValue>>{{4, expected}}));
  }
}

// Only the index string takes a record; another topic string, or a later
// connection of the same one, does not.
TEST(TopicTable, ARecordIsTakenByItsIndexStringOnce) {
  TopicTable table;
  table.Complete(W("T"), TopicValue(W("s:v")));
  EXPECT_FALSE(table.Connect(1, {W("other"), W("T")}, W("other")));
  EXPECT_FALSE(table.Connect(2, {W("T")}, W("")));  // no index string
  EXPECT_TRUE(Drain(table).empty());
  EXPECT_TRUE(table.Connect(3, {W("T")}, W("T")));
  EXPECT_FALSE(table.Connect(5, {W("T")}, W("T")));
  EXPECT_EQ(Drain(table), (std::vector<std::pair<TopicId, TopicValue>>{{3, TopicValue(W("s:v"))}}));
}

// A record older than the age bound is not applied.
TEST(TopicTable, AnExpiredRecordIsNotApplied) {
  TopicTable table;
  const auto t0 = TopicTable::Clock::now();
  table.Complete(W("T"), std::nullopt, t0);
  EXPECT_FALSE(table.Connect(1, {W("T")}, W("T"), t0 + kPendingCompletionMaxAge + std::chrono::seconds(1)));
  EXPECT_TRUE(Drain(table).empty());
}

// Completions on one thread, connections of the same topics on another: each
// topic ends changed exactly once, whichever came first, and nothing stays
// recorded for a connected topic.
TEST(TopicTable, ACompletionRacingItsConnectionIsNeverLost) {
  constexpr int kTopics = 20000;
  TopicTable table;
  std::vector<WString> names;
  for (int i = 0; i < kTopics; ++i) names.push_back(W(("topic" + std::to_string(i)).c_str()));
  // Each connection starts once the completion of its topic has started, so
  // the two meet on the same topic again and again.
  std::atomic<int> started{-1};
  std::thread completer([&] {
    for (int i = 0; i < kTopics; ++i) {
      started.store(i);
      table.Complete(names[i], std::nullopt);
    }
  });
  for (int i = 0; i < kTopics; ++i) {
    while (started.load() < i) std::this_thread::yield();
    table.Connect(i, {names[i]}, names[i]);
  }
  completer.join();
  EXPECT_EQ(table.PendingCount(), 0u);
  EXPECT_EQ(Drain(table).size(), static_cast<size_t>(kTopics));
}

}  // namespace
}  // namespace ombrel::rtd
