// The record of completions whose topic is not connected yet: its bounds in
// count, bytes and age, and what a later record of the same topic keeps.
#include "rtd_server/core/pending_completions.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text_conversion.h"

namespace ombrel::rtd {
namespace {

using namespace std::chrono_literals;
using Clock = PendingCompletions::Clock;

WString W(const std::string& s) { return Utf8ToWide(s); }
TopicValue Text(const std::string& s) { return W(s); }
// Times are passed in to Record and Take, so the tests reach any age without waiting.
const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(PendingCompletions, TheOldestGoesBeyondTheCountAndARecordRenewsItsPlace) {
  // The limits are count, bytes and age, in that order. Only the count of 3 is tight here, so it
  // alone decides what goes.
  PendingCompletions pending(PendingLimits{3, kMaxPendingCompletionBytes, kPendingCompletionMaxAge});
  pending.Record(W("a"), std::nullopt, t0);
  pending.Record(W("b"), std::nullopt, t0 + 1s);
  pending.Record(W("c"), std::nullopt, t0 + 2s);
  pending.Record(W("a"), std::nullopt, t0 + 3s);  // renewed: now the youngest
  pending.Record(W("d"), std::nullopt, t0 + 4s);  // pushes out b
  EXPECT_EQ(pending.Size(), 3u);
  EXPECT_FALSE(pending.Take(W("b"), t0 + 5s).has_value());
  for (const char* kept : {"a", "c", "d"}) EXPECT_TRUE(pending.Take(W(kept), t0 + 5s).has_value()) << kept;
  // Take removes what it returns, and the byte total must come back to exactly 0 with it; a
  // remainder would slowly use up the byte bound.
  EXPECT_EQ(pending.Size(), 0u);
  EXPECT_EQ(pending.Bytes(), 0u);
}

TEST(PendingCompletions, TheDefaultCountBoundHolds) {
  PendingCompletions pending;
  // The <= makes one record more than the bound, so exactly one, t0, has to go. All records carry
  // the same time, so the order of recording decides which is the oldest.
  for (size_t i = 0; i <= kMaxPendingCompletions; ++i) pending.Record(W("t" + std::to_string(i)), std::nullopt, t0);
  EXPECT_EQ(pending.Size(), kMaxPendingCompletions);
  EXPECT_FALSE(pending.Take(W("t0"), t0).has_value());
  EXPECT_TRUE(pending.Take(W("t1"), t0).has_value());
  EXPECT_TRUE(pending.Take(W("t" + std::to_string(kMaxPendingCompletions)), t0).has_value());
}

TEST(PendingCompletions, ARecordLastsTheAgeBoundAndNoLonger) {
  struct Case {
    Clock::duration after;
    bool kept;
  };
  // The bound is inclusive: a record exactly as old as the maximum age is still taken, and one a
  // millisecond older is gone.
  const Case cases[] = {
      {0s, true},
      {kPendingCompletionMaxAge - 1s, true},
      {kPendingCompletionMaxAge, true},
      {kPendingCompletionMaxAge + 1ms, false},
      {24h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count());
    PendingCompletions pending;
    pending.Record(W("old"), Text("s:v"), t0);
    // This record is made at the same moment as the takes below, so it also gives the store an
    // occasion to drop "old" before it is asked for.
    pending.Record(W("young"), std::nullopt, t0 + c.after);
    EXPECT_EQ(pending.Take(W("old"), t0 + c.after).has_value(), c.kept);
    EXPECT_TRUE(pending.Take(W("young"), t0 + c.after).has_value());
  }
  // Expired records leave at the next record, without being asked for.
  PendingCompletions pending;
  pending.Record(W("old"), Text("s:v"), t0);
  pending.Record(W("new"), std::nullopt, t0 + kPendingCompletionMaxAge + 1s);
  EXPECT_EQ(pending.Size(), 1u);
}

TEST(PendingCompletions, ValuesAreBoundedInBytes) {
  const std::string big(4000, 'x');
  // Ten values of 4000 characters need at least 40000 bytes, twice the bound, so the oldest must
  // go although the count limit of 100 is far off. How many stay is left open; only the youngest,
  // t9, has to be there and t0 has to be gone.
  PendingCompletions pending(PendingLimits{100, 20000, kPendingCompletionMaxAge});
  for (int i = 0; i < 10; ++i) pending.Record(W("t" + std::to_string(i)), Text(big), t0);
  EXPECT_LE(pending.Bytes(), 20000u);
  EXPECT_LT(pending.Size(), 10u);
  EXPECT_TRUE(pending.Take(W("t9"), t0).has_value());
  EXPECT_FALSE(pending.Take(W("t0"), t0).has_value());
  // One value beyond the whole bound is not kept, and pushes nothing out.
  EXPECT_TRUE(pending.Record(W("small"), std::nullopt, t0));
  // A refusal is reported by returning false. Finding "small" afterwards shows that the store was
  // not emptied to make room for a value that could never fit.
  EXPECT_FALSE(pending.Record(W("huge"), Text(std::string(20000, 'y')), t0));
  EXPECT_FALSE(pending.Take(W("huge"), t0).has_value());
  EXPECT_TRUE(pending.Take(W("small"), t0).has_value());
}

TEST(PendingCompletions, ALaterRecordKeepsAnEarlierValueUnlessItBringsOne) {
  struct Case {
    const char* name;
    // An empty `first` or `second` is a completion that brings no value, the "D" of the names; an
    // empty `taken` expects a record without one.
    std::optional<TopicValue> first, second, taken;
  };
  const Case cases[] = {
      {"C then D", Text("s:c"), std::nullopt, Text("s:c")},
      {"D then C", std::nullopt, Text("s:c"), Text("s:c")},
      {"C then C", Text("s:1"), Text("s:2"), Text("s:2")},
      {"D then D", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingCompletions pending;
    // In "C then D" the first record stores "s:c" and the second brings nothing, so one record
    // remains and Take returns "s:c". In "C then C" the second value, "s:2", replaces "s:1".
    pending.Record(W("t"), c.first, t0);
    pending.Record(W("t"), c.second, t0 + 1s);
    EXPECT_EQ(pending.Size(), 1u);
    const auto taken = pending.Take(W("t"), t0 + 2s);
    // The result has two layers: the outer optional says whether the topic was pending, the inner
    // one whether it had a value. "D then D" gives a full outer and an empty inner one, so the
    // outer must be checked before it is dereferenced.
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, c.taken);
    EXPECT_FALSE(pending.Take(W("t"), t0 + 2s).has_value());  // taken once
  }
}

}  // namespace
}  // namespace ombrel::rtd
