/*
 * Checks the records that ReturnTempString hands to Excel: they come from a ring of twelve per
 * thread, so a result stays valid for eleven further calls on its thread and is then overwritten.
 */
#include "addin/shell/return_temp_string.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ombrel {
namespace {

// val.str[0] is the length; the unsigned cast keeps it from turning negative on its way to size_t.
WString Text(const XLOPER12* x) { return WString(x->val.str + 1, static_cast<std::uint16_t>(x->val.str[0])); }

WString Numbered(int i) {
  WString s = OMBREL_W("text ");
  for (char c : std::to_string(i)) s += static_cast<WChar>(c);
  return s;
}

TEST(ReturnTempString, RingOfTwelveKeepsTheLatestResults) {
  std::vector<XLOPER12*> results;
  for (int i = 0; i < 12; ++i) results.push_back(ReturnTempString(Numbered(i)));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(results[i]->xltype, xltypeStr | xlbitDLLFree);
    EXPECT_EQ(Text(results[i]), Numbered(i));
  }
  // The thirteenth call reuses the first slot; the other eleven stay intact.
  XLOPER12* thirteenth = ReturnTempString(OMBREL_W("again"));
  EXPECT_EQ(thirteenth, results[0]);
  EXPECT_EQ(Text(thirteenth), OMBREL_W("again"));
  for (int i = 1; i < 12; ++i) EXPECT_EQ(Text(results[i]), Numbered(i));
}

TEST(ReturnTempString, EachThreadHasItsOwnRing) {
  XLOPER12* mine = ReturnTempString(OMBREL_W("main"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        // The numbers differ between threads, so text from another thread's ring would not compare
        // equal.
        const WString expected = Numbered(t * 1000 + i);
        XLOPER12* x = ReturnTempString(expected);
        ASSERT_EQ(Text(x), expected);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 400 calls on other threads have not touched this thread's slot.
  EXPECT_EQ(Text(mine), OMBREL_W("main"));
}

TEST(ReturnTempString, CutsLongTextLikeXLValue) {
  EXPECT_EQ(Text(ReturnTempString(WString(40000, WChar('q')))).size(), 32767u);
}

}  // namespace
}  // namespace ombrel
