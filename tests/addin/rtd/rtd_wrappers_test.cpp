// The RTD wrappers against a fake Excel: complete values without a
// subscription, xlfRtd's value copied and handed back, long topics whole.
#include <gtest/gtest.h>

#include "addin/rtd/rtd_wrappers.h"
#include "bridge_fixture.h"
#include "tests/addin/shell/fake_excel.h"

namespace ombrel {
namespace {

using test::FakeExcel;
using test::FreshTopic;

// Scripts xlfRtd to answer with a placeholder or, when m_rtdFails is set, to fail without a value.
// After each test TearDown checks that every value Excel gave out was freed, and none wrongly.
class Wrappers : public test::BridgeTest {
 protected:
  void SetUp() override {
    m_excel.On(xlfRtd, [this](const std::vector<XLValue>&, XLValue& r) {
      if (m_rtdFails) return xlretFailed;
      r = XLValue(WString(OMBREL_W("placeholder")));
      return xlretSuccess;
    });
  }
  void TearDown() override {
    EXPECT_EQ(m_excel.Outstanding(), 0) << "xlfRtd's value was not handed back";
    EXPECT_EQ(m_excel.BadFrees(), 0);
  }

  FakeExcel m_excel;
  bool m_rtdFails = false;
};

TEST_F(Wrappers, CompleteValuesComeFromTheCacheWithoutASubscription) {
  // A cached value and what either wrapper must show for it. Text that spells an Excel error turns
  // into that error, and "#ERROR: timeout" into #VALUE!, but "#Error" stays plain text.
  struct Case {
    CachedValue cached;
    XLValue shown;
  };
  const Case cases[] = {
      {2.5, XLValue(2.5)},
      {true, XLValue(true)},
      {WString(OMBREL_W("text")), XLValue(WString(OMBREL_W("text")))},
      {WString(OMBREL_W("#N/A")), XLValue::Error(xlerrNA)},
      {WString(OMBREL_W("#NAME!")), XLValue::Error(xlerrName)},
      {WString(OMBREL_W("#ERROR: timeout")), XLValue::Error(xlerrValue)},
      {WString(OMBREL_W("#Error")), XLValue(WString(OMBREL_W("#Error")))},
      {CellGrid{{1.0, WString(OMBREL_W("#DIV/0!"))}},
       XLValue::FromCellGrid({{1.0, WString(OMBREL_W("#DIV/0!"))}})},
  };
  for (const Case& c : cases) {
    const WString topic = FreshTopic("cached");
    // The entry is stored as complete, which is what lets the wrappers answer without asking
    // Excel.
    RTDCache::Instance().Set(topic, CacheEntry{c.cached, true});
    for (auto wrapper : {&InProcessAsyncWrapper, &TarvelloWrapper}) {
      const XLValue shown = XLValue::Copy(wrapper(topic));
      EXPECT_EQ(shown.Type(), c.shown.Type());
      if (shown.IsError()) {
        EXPECT_EQ(shown.ErrorCode(), c.shown.ErrorCode());
      }
      if (shown.IsString()) {
        EXPECT_EQ(shown.AsWString(), c.shown.AsWString());
      }
      // No branch compares a boolean's value, so for true only the type is checked.
      if (shown.IsNumber()) {
        EXPECT_EQ(shown.AsNumber(), c.shown.AsNumber());
      }
      if (shown.IsMulti()) {
        // Row 0, column 1 holds the text "#DIV/0!" in the cached grid; it must come out as an
        // error cell, so the conversion applies inside arrays too.
        EXPECT_EQ(shown.At(0, 1).ErrorCode(), xlerrDiv0);
      }
    }
  }
  EXPECT_TRUE(m_excel.Calls(xlfRtd).empty());
}

TEST_F(Wrappers, PendingTopicsSubscribeWithTheWholeTopic) {
  // A topic longer than 255 units reaches Excel whole.
  const WString topic = FreshTopic("pending") + WString(300, WChar('x'));
  // The entry is incomplete, so its text "pending" must not be shown; the cell gets what xlfRtd
  // returns instead.
  RTDCache::Instance().Set(topic, CacheEntry{WString(OMBREL_W("pending")), false});
  for (auto wrapper : {&InProcessAsyncWrapper, &TarvelloWrapper}) {
    const XLOPER12* shown = wrapper(topic);
    EXPECT_EQ(XLValue::View(shown).AsWString(), OMBREL_W("placeholder"));
    EXPECT_EQ(m_excel.Outstanding(), 0);  // a copy: Excel's own went back with xlFree
  }
  const auto calls = m_excel.Calls(xlfRtd);
  // One call for each wrapper, both with the same server name and the second argument left out.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    ASSERT_EQ(call.args.size(), 3u);
    EXPECT_EQ(call.args[0].AsWString(), OMBREL_W("ombrel.tarvello"));
    EXPECT_TRUE(call.args[1].IsMissing());
    EXPECT_EQ(call.args[2].AsWString(), topic);
  }
  // Set only after the recorded calls were checked. The fresh topics have no cached entry, so both
  // wrappers must go to xlfRtd, and its failure shows as #VALUE!.
  m_rtdFails = true;
  EXPECT_EQ(XLValue::View(InProcessAsyncWrapper(FreshTopic("failing"))).ErrorCode(), xlerrValue);
  EXPECT_EQ(XLValue::View(TarvelloWrapper(FreshTopic("failing"))).ErrorCode(), xlerrValue);
}

// With support off, an uncached topic gives #N/A before xlfRtd is reached. The flag is switched on
// once for the whole suite, so the test must set it again for those that follow.
TEST_F(Wrappers, WithoutAsyncSupportTheAnswerIsNotAvailable) {
  g_async_initialized.store(false);
  EXPECT_EQ(XLValue::View(InProcessAsyncWrapper(FreshTopic("off"))).ErrorCode(), xlerrNA);
  EXPECT_EQ(XLValue::View(TarvelloWrapper(FreshTopic("off"))).ErrorCode(), xlerrNA);
  g_async_initialized.store(true);
  EXPECT_TRUE(m_excel.Calls(xlfRtd).empty());
}

}  // namespace
}  // namespace ombrel
