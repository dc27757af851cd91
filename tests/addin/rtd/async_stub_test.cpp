// The asynchronous stub: the topic from all eight arguments, the execution
// from those present, the cached final value served without running again.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "addin/luau/async_stubs.h"
#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_stub_registry.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/rtd/topic_key.h"
#include "bridge_fixture.h"
#include "tests/addin/luau/luau_test_support.h"
#include "tests/addin/shell/fake_excel.h"
#include "tests/test_support/excel_values.h"

namespace ombrel {
namespace {

using test::FakeExcel;

constexpr char kStub[] = "STUB_LUAUX_007";
constexpr char kStubOfF[] = "STUB_LUAUX_008";
constexpr char kStubOfEmpty[] = "STUB_LUAUX_009";

// Two texts whose keys as arguments of a function F hash alike (also with
// the left-out arguments after them).
constexpr const WChar* kCollidingA = OMBREL_W("fsc4ehy1xqugi");
constexpr const WChar* kCollidingB = OMBREL_W("vxcenj4ql0sgl");

// One run recorded by the executor that Call supplies. Keeping the callback lets a test complete
// the call later, at a moment it chooses.
struct Execution {
  std::string function;
  std::vector<XLValue> args;  // copies
  AsyncResultCallback callback;
};

class AsyncStub : public test::BridgeTest {
 protected:
  void SetUp() override {
    m_excel.On(xlfRtd, [this](const std::vector<XLValue>& args, XLValue& r) {
      m_topics.push_back(args.at(2).AsWString());
      r = XLValue::Error(xlerrNA);  // Excel's placeholder
      return xlretSuccess;
    });
    LuauStubRegistry::Instance().Register(kStub, OMBREL_W("Bridge.Add"));
    LuauStubRegistry::Instance().Register(kStubOfF, OMBREL_W("F"));
    LuauStubRegistry::Instance().Register(kStubOfEmpty, OMBREL_W("Bridge.Empty"));
    SetGlobalLuauEngine(&m_engine.Engine());
    // The cache is the process's: a test (and its repetition) begins empty.
    RTDCache::Instance().ProcessBroadcast({}, "CLEAR", {});
    std::lock_guard lock(s_mutex);
    s_dirty.clear();
  }
  void TearDown() override {
    SetGlobalLuauEngine(nullptr);
    for (const char* stub : {kStub, kStubOfF, kStubOfEmpty}) LuauStubRegistry::Instance().Register(stub, WString());
    EXPECT_EQ(m_excel.Outstanding(), 0);
  }

  XLOPER12* Call(const std::array<const XLOPER12*, 8>& args, const char* stub = kStub) {
    return RunAsyncStub(stub, m_slot, args, [this](LuauEngine&, const std::string& function,
                                                    const std::vector<XLValue>& values,
                                                    const AsyncResultCallback& callback) {
      if (m_throw) throw std::runtime_error("queue full");
      std::vector<XLValue> copies;
      for (const XLValue& v : values) copies.push_back(XLValue::Copy(v.Oper()));
      m_executions.push_back({function, std::move(copies), callback});
    });
  }

  FakeExcel m_excel;
  test::LoadedEngine m_engine{{{"bridge", R"(
ombrel.ExcelFunction({ name = "Bridge.Add", execution_type = "async" }, function(a, b) return a + b end)
ombrel.ExcelFunction({ name = "Bridge.Empty", execution_type = "async" }, function(rows)
  local t = {}
  for i = 1, rows do t[i] = {} end
  return t
end)
)"}}};
  XLValue m_slot;
  std::vector<Execution> m_executions;
  std::vector<WString> m_topics;
  bool m_throw = false;
};

TEST_F(AsyncStub, QueuesThePresentArgumentsAndSubscribesToTheTopicOfAllEight) {
  XLOPER12 missing{};
  missing.xltype = xltypeMissing;
  const XLValue one(1.0), three(3.0);
  // f(1, , 3) and f(1, 3): the same arguments for the script, two topics.
  const XLOPER12* shown = Call({one.Oper(), &missing, three.Oper(), &missing, &missing, &missing, &missing, &missing});
  EXPECT_EQ(XLValue::View(shown).ErrorCode(), xlerrNA);
  Call({one.Oper(), three.Oper(), &missing, &missing, &missing, &missing, &missing, &missing});
  ASSERT_EQ(m_executions.size(), 2u);
  ASSERT_EQ(m_topics.size(), 2u);
  EXPECT_NE(m_topics[0], m_topics[1]);
  for (const Execution& e : m_executions) {
    EXPECT_EQ(e.function, "Bridge.Add");
    ASSERT_EQ(e.args.size(), 2u);
    EXPECT_EQ(e.args[0].AsNumber(), 1.0);
    EXPECT_EQ(e.args[1].AsNumber(), 3.0);
  }
  EXPECT_EQ(m_topics[0].substr(0, GetTopicPrefix().size() + 12), GetTopicPrefix() + OMBREL_W(":Bridge.Add#"));

  // The first completion is final: the next call returns it and runs nothing.
  m_executions[0].callback(XLValue(4.0));
  EXPECT_TRUE(WaitForDirty(m_topics[0]));
  shown = Call({one.Oper(), &missing, three.Oper(), &missing, &missing, &missing, &missing, &missing});
  EXPECT_TRUE(testing::SameXLValue(XLValue::View(shown), XLValue(4.0)));
  EXPECT_EQ(m_executions.size(), 2u);
  EXPECT_EQ(m_topics.size(), 2u);
}

// Takes away one condition at a time: asynchronous support, the engine, then the function name.
// Each is put back before the next goes, so each #N/A has a single cause.
TEST_F(AsyncStub, CallsThatCannotBeServedAnswerNotAvailable) {
  const std::array<const XLOPER12*, 8> none{};
  g_async_initialized.store(false);
  EXPECT_EQ(XLValue::View(Call(none)).ErrorCode(), xlerrNA);
  g_async_initialized.store(true);
  SetGlobalLuauEngine(nullptr);
  EXPECT_EQ(XLValue::View(Call(none)).ErrorCode(), xlerrNA);
  SetGlobalLuauEngine(&m_engine.Engine());
  LuauStubRegistry::Instance().Register(kStub, WString());
  EXPECT_EQ(XLValue::View(Call(none)).ErrorCode(), xlerrNA);
  EXPECT_TRUE(m_executions.empty());
  EXPECT_TRUE(m_topics.empty());
  // Null pointers are arguments left out too.
  LuauStubRegistry::Instance().Register(kStub, OMBREL_W("Bridge.Add"));
  Call(none);
  ASSERT_EQ(m_executions.size(), 1u);
  EXPECT_TRUE(m_executions[0].args.empty());
}

// The braces set only the first of the eight pointers; the other seven are null and count as left
// out. The executor's exception must end inside the stub, with the error written to the slot.
TEST_F(AsyncStub, AnExceptionAnswersValueError) {
  m_throw = true;
  const XLValue one(1.0);
  const XLOPER12* shown = Call({one.Oper()});
  EXPECT_EQ(shown, m_slot.Oper());
  EXPECT_EQ(m_slot.ErrorCode(), xlerrValue);
}

// Through the engine itself: whatever it answers, the completion reaches the
// server as "D" for the topic, and a final value is cached.
TEST_F(AsyncStub, TheEngineCompletesTheTopic) {
  const XLValue two(2.0), five(5.0);
  const std::array<const XLOPER12*, 8> args{two.Oper(), five.Oper()};
  TopicKey key(OMBREL_W("Bridge.Add"));
  for (const XLOPER12* arg : args) AppendArgKey(key, arg);
  const WString topic = BuildTopic(key);
  RunAsyncStub(kStub, m_slot, args);
  EXPECT_TRUE(WaitForDirty(topic));
  const auto entry = RTDCache::Instance().Get(topic);
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->complete);
  EXPECT_EQ(entry->value, CachedValue(7.0));
  EXPECT_EQ(entry->key, key.key);
}

// {{}} and {{},{}}: arrays without cells, which Excel has no form for.
TEST_F(AsyncStub, AScriptsArrayWithoutCellsShowsValueError) {
  for (const double rows : {1.0, 2.0}) {
    const XLValue count(rows);
    const std::array<const XLOPER12*, 8> args{count.Oper()};
    TopicKey key(OMBREL_W("Bridge.Empty"));
    for (const XLOPER12* arg : args) AppendArgKey(key, arg);
    const WString topic = BuildTopic(key);
    RunAsyncStub(kStubOfEmpty, m_slot, args);
    ASSERT_TRUE(WaitForDirty(topic));
    EXPECT_TRUE(testing::SameXLValue(XLValue::Copy(RunAsyncStub(kStubOfEmpty, m_slot, args)),
                                     XLValue::Error(xlerrValue)))
        << rows << " rows";
  }
}

// F(A) and F(B) share a topic's hash. Neither is answered with the other's
// result, nor does the engine make one wait for the other's execution.
TEST_F(AsyncStub, CallsWhoseKeysHashAlikeKeepTheirOwnResults) {
  const XLValue a(kCollidingA), b(kCollidingB);
  const auto callF = [this](const XLValue& text) { return XLValue::Copy(Call({text.Oper()}, kStubOfF)); };
  callF(a);
  callF(b);
  ASSERT_EQ(m_executions.size(), 2u);
  ASSERT_EQ(m_topics.size(), 2u);
  ASSERT_EQ(m_topics[0], m_topics[1]) << "the fixture's texts no longer collide";
  EXPECT_NE(m_executions[0].callback.ShareKey(), m_executions[1].callback.ShareKey());

  m_executions[0].callback(XLValue(WString(OMBREL_W("of A"))));
  ASSERT_TRUE(WaitForDirty(m_topics[0]));
  m_executions[1].callback(XLValue(WString(OMBREL_W("of B"))));  // the topic is A's now
  EXPECT_TRUE(testing::SameXLValue(callF(b), XLValue::Error(xlerrNA)));  // Excel's placeholder
  ASSERT_EQ(m_executions.size(), 3u);
  ASSERT_EQ(m_topics.size(), 3u);
  EXPECT_NE(m_topics[2], m_topics[0]);
  EXPECT_EQ(m_topics[2].substr(0, m_topics[2].find(WChar('#'))), m_topics[0].substr(0, m_topics[0].find(WChar('#'))))
      << "the topic keeps its form";
  m_executions[2].callback(XLValue(WString(OMBREL_W("of B"))));
  ASSERT_TRUE(WaitForDirty(m_topics[2]));

  EXPECT_TRUE(testing::SameXLValue(callF(a), XLValue(WString(OMBREL_W("of A")))));
  EXPECT_TRUE(testing::SameXLValue(callF(b), XLValue(WString(OMBREL_W("of B")))));
  EXPECT_EQ(m_executions.size(), 3u);
}

// An in-process call places nothing before its result, so a value broadcast
// for its topic (a peer's, or a late one of an external call) is nobody's:
// F(B), whose topic agrees, is not answered with it, and the execution's own
// result still reaches its cell, with a clear in between.
TEST_F(AsyncStub, ABroadcastIsNoInProcessCallsValue) {
  const XLValue a(kCollidingA), b(kCollidingB);
  const auto callF = [this](const XLValue& text) { return XLValue::Copy(Call({text.Oper()}, kStubOfF)); };
  callF(a);
  ASSERT_EQ(m_topics.size(), 1u);
  RTDCache::Instance().ProcessBroadcast(WideToUtf8(m_topics[0]), "F", "s:not asked for");
  EXPECT_FALSE(RTDCache::Instance().Get(m_topics[0]).has_value());
  EXPECT_TRUE(testing::SameXLValue(callF(b), XLValue::Error(xlerrNA)));  // Excel's placeholder
  ASSERT_EQ(m_executions.size(), 2u);
  ASSERT_EQ(m_topics.size(), 2u);
  EXPECT_EQ(m_topics[1], m_topics[0]);

  RTDCache::Instance().ProcessBroadcast({}, "CLEAR", {});
  m_executions[0].callback(XLValue(WString(OMBREL_W("of A"))));
  ASSERT_TRUE(WaitForDirty(m_topics[0]));
  EXPECT_TRUE(testing::SameXLValue(callF(a), XLValue(WString(OMBREL_W("of A")))));
  EXPECT_EQ(m_executions.size(), 2u);
}

}  // namespace
}  // namespace ombrel
