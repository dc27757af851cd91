#include "rtd_server/core/topic_table.h"

#include <gtest/gtest.h>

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

TEST(TopicTable, RefreshKeepsRepeatsAndDropsDisconnectedTopics) {
  TopicTable table;
  table.Connect(1, {W("a")}, W("a"));
  table.Connect(2, {W("b")}, W("b"));
  table.Change(1, [](TopicData& t) { t.value = 1.0; });
  table.Change(2, [](TopicData& t) { t.value = 2.0; });
  table.Change(1, [](TopicData& t) { t.value = 3.0; });
  table.Disconnect(2);
  const auto cells = Drain(table);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0], (std::pair<TopicId, TopicValue>{1, 3.0}));
  EXPECT_EQ(cells[1], (std::pair<TopicId, TopicValue>{1, 3.0}));
  EXPECT_TRUE(Drain(table).empty());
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
