// The RTD wrappers against a fake Excel: complete values without a
// subscription, xlfRtd's value copied and handed back, long topics whole.
#include <gtest/gtest.h>

#include "addin/rtd/rtd_wrappers.h"
#include "bridge_fixture.h"
#include "tests/addin/shell/fake_excel.h"
#include "tests/test_support/excel_values.h"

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
  struct Case {
    CachedValue cached;
    XLValue shown;
  };
  const CellGrid mixed = {{1.0, WString(OMBREL_W("#DIV/0!")), false}, {WString(OMBREL_W("x")), true, -2.0}};
  const Case cases[] = {
      {2.5, XLValue(2.5)},
      {true, XLValue(true)},
      {false, XLValue(false)},
      {WString(OMBREL_W("text")), XLValue(WString(OMBREL_W("text")))},
      {WString(), XLValue(WString())},
      {WString(OMBREL_W("#N/A")), XLValue::Error(xlerrNA)},
      {WString(OMBREL_W("#NAME!")), XLValue::Error(xlerrName)},
      {WString(OMBREL_W("#ERROR: timeout")), XLValue::Error(xlerrValue)},
      {WString(OMBREL_W("#Error")), XLValue(WString(OMBREL_W("#Error")))},
      {mixed, testing::ArrayOf(2, 3,
                               {XLValue(1.0), XLValue::Error(xlerrDiv0), XLValue(false),
                                XLValue(WString(OMBREL_W("x"))), XLValue(true), XLValue(-2.0)})},
      // Excel has no array without cells.
      {CellGrid{}, XLValue::Error(xlerrValue)},
      {CellGrid{{}, {}}, XLValue::Error(xlerrValue)},
  };
  const WString key = OMBREL_W("Cached|n:1");
  for (const Case& c : cases) {
    for (const WString& owner : {WString(), key}) {  // no key known, and the call's own
      const WString topic = FreshTopic("cached");
      RTDCache::Instance().Set(topic, CacheEntry{c.cached, true, owner});
      for (auto wrapper : {&InProcessAsyncWrapper, &TarvelloWrapper}) {
        EXPECT_TRUE(testing::SameXLValue(XLValue::Copy(wrapper(topic, key)), c.shown)) << DescribeCachedValue(c.cached);
      }
    }
  }
  EXPECT_TRUE(m_excel.Calls(xlfRtd).empty());
}

// Topics are hashes: a complete value cached for another call's key text is
// not this call's, which subscribes and waits for its own.
TEST_F(Wrappers, AValueOfAnotherCallsKeyIsNotServed) {
  const WString topic = FreshTopic("shared");
  RTDCache::Instance().Set(topic, CacheEntry{42.0, true, OMBREL_W("F|s1:a")});
  for (auto wrapper : {&InProcessAsyncWrapper, &TarvelloWrapper}) {
    EXPECT_TRUE(testing::SameXLValue(XLValue::Copy(wrapper(topic, OMBREL_W("F|s1:b"))),
                                     XLValue(WString(OMBREL_W("placeholder")))));
  }
  EXPECT_EQ(m_excel.Calls(xlfRtd).size(), 2u);
}

TEST_F(Wrappers, PendingTopicsSubscribeWithTheWholeTopic) {
  // A topic longer than 255 units reaches Excel whole.
  const WString topic = FreshTopic("pending") + WString(300, WChar('x'));
  RTDCache::Instance().Set(topic, CacheEntry{WString(OMBREL_W("pending")), false});
  for (auto wrapper : {&InProcessAsyncWrapper, &TarvelloWrapper}) {
    const XLOPER12* shown = wrapper(topic, WString());
    EXPECT_EQ(XLValue::View(shown).AsWString(), OMBREL_W("placeholder"));
    EXPECT_EQ(m_excel.Outstanding(), 0);  // a copy: Excel's own went back with xlFree
  }
  const auto calls = m_excel.Calls(xlfRtd);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    ASSERT_EQ(call.args.size(), 3u);
    EXPECT_EQ(call.args[0].AsWString(), OMBREL_W("ombrel.tarvello"));
    EXPECT_TRUE(call.args[1].IsMissing());
    EXPECT_EQ(call.args[2].AsWString(), topic);
  }
  m_rtdFails = true;
  EXPECT_EQ(XLValue::View(InProcessAsyncWrapper(FreshTopic("failing"), WString())).ErrorCode(), xlerrValue);
  EXPECT_EQ(XLValue::View(TarvelloWrapper(FreshTopic("failing"), WString())).ErrorCode(), xlerrValue);
}

TEST_F(Wrappers, WithoutAsyncSupportTheAnswerIsNotAvailable) {
  g_async_initialized.store(false);
  EXPECT_EQ(XLValue::View(InProcessAsyncWrapper(FreshTopic("off"), WString())).ErrorCode(), xlerrNA);
  EXPECT_EQ(XLValue::View(TarvelloWrapper(FreshTopic("off"), WString())).ErrorCode(), xlerrNA);
  g_async_initialized.store(true);
  EXPECT_TRUE(m_excel.Calls(xlfRtd).empty());
}

}  // namespace
}  // namespace ombrel
