#include "rtd_server/core/topic_table.h"

#include <gtest/gtest.h>

#include <stdexcept>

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

}  // namespace
}  // namespace ombrel::rtd
