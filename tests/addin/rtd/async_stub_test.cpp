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

namespace ombrel {
namespace {

using test::FakeExcel;

// SetUp registers this name and Call passes it, so both must agree for the registry to lead from
// the stub to Bridge.Add.
constexpr char kStub[] = "STUB_LUAUX_007";

// One run recorded by the executor that Call supplies. Keeping the callback lets a test complete
// the call later, at a moment it chooses.
struct Execution {
  std::string function;
  std::vector<XLValue> args;  // copies
  AsyncResultCallback callback;
};

// Puts recorders at both ends of the stub: the fake xlfRtd notes the topic subscribed to, and the
// executor in Call notes what would have run. The script itself runs only when a test calls
// RunAsyncStub without that executor.
class AsyncStub : public test::BridgeTest {
 protected:
  void SetUp() override {
    m_excel.On(xlfRtd, [this](const std::vector<XLValue>& args, XLValue& r) {
      // The topic is the third xlfRtd argument, after the server's name and an omitted one.
      m_topics.push_back(args.at(2).AsWString());
      r = XLValue::Error(xlerrNA);  // Excel's placeholder
      return xlretSuccess;
    });
    LuauStubRegistry::Instance().Register(kStub, OMBREL_W("Bridge.Add"));
    SetGlobalLuauEngine(&m_engine.Engine());
  }
  // The engine pointer and the stub's name are global and outlive the fixture, so both are cleared
  // before m_engine is destroyed. An empty name makes the stub answer #N/A again.
  void TearDown() override {
    SetGlobalLuauEngine(nullptr);
    LuauStubRegistry::Instance().Register(kStub, WString());
    EXPECT_EQ(m_excel.Outstanding(), 0);
  }

  // The answer can live in m_slot, which the next Call uses again, so read it before calling once
  // more.
  XLOPER12* Call(const std::array<const XLOPER12*, 8>& args) {
    return RunAsyncStub(kStub, m_slot, args, [this](LuauEngine&, const std::string& function,
                                                    const std::vector<XLValue>& values,
                                                    const AsyncResultCallback& callback) {
      // Throws before anything is recorded, so a failed call leaves no entry in m_executions.
      if (m_throw) throw std::runtime_error("queue full");
      std::vector<XLValue> copies;
      for (const XLValue& v : values) copies.push_back(XLValue::Copy(v.Oper()));
      m_executions.push_back({function, std::move(copies), callback});
    });
  }

  FakeExcel m_excel;
  test::LoadedEngine m_engine{{{"bridge", R"(
ombrel.ExcelFunction({ name = "Bridge.Add", execution_type = "async" }, function(a, b) return a + b end)
)"}}};
  XLValue m_slot;
  std::vector<Execution> m_executions;
  std::vector<WString> m_topics;
  bool m_throw = false;
};

// The position of a gap is part of the topic but not of the execution: f(1, , 3) and f(1, 3) both
// run with {1, 3}, yet each has its own topic, so completing one does not complete the other.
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
  // 12 is the length of ":Bridge.Add#". What follows the "#" depends on the arguments and is not
  // compared.
  EXPECT_EQ(m_topics[0].substr(0, GetTopicPrefix().size() + 12), GetTopicPrefix() + OMBREL_W(":Bridge.Add#"));

  // The first completion is final: the next call returns it and runs nothing.
  m_executions[0].callback(XLValue(4.0));
  EXPECT_TRUE(WaitForDirty(m_topics[0]));
  shown = Call({one.Oper(), &missing, three.Oper(), &missing, &missing, &missing, &missing, &missing});
  EXPECT_EQ(XLValue::View(shown).AsNumber(), 4.0);
  // Both counts stay at 2: the final value is served with neither a new execution nor a new xlfRtd
  // call.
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
  // The topic is rebuilt from the function name and all eight arguments, the six nulls included.
  // If it differed from the stub's own, the wait below would time out.
  const XLValue two(2.0), five(5.0);
  const std::array<const XLOPER12*, 8> args{two.Oper(), five.Oper()};
  TopicKey key(OMBREL_W("Bridge.Add"));
  for (const XLOPER12* arg : args) AppendArgKey(key, arg);
  const WString topic = BuildTopic(key);
  RunAsyncStub(kStub, m_slot, args);
  EXPECT_TRUE(WaitForDirty(topic));
  // The value is checked only if there is an entry, because a transient failure such as no free
  // state sends "D" without caching. When cached, it is 2 + 5 = 7.
  if (const auto entry = RTDCache::Instance().Get(topic)) {
    EXPECT_TRUE(entry->complete);
    EXPECT_EQ(entry->value, CachedValue(7.0));
  }
}

}  // namespace
}  // namespace ombrel
