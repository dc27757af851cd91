// The external stubs and their registry: bindings, unbound stubs, and the
// arguments a formula gives reaching the request without gaps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addin/external/external_stub_registry.h"
#include "addin/external/external_stubs.h"
#include "external_road_fixture.h"
#include "tests/test_support/excel_records.h"

namespace ombrel {
namespace {

using ombrel::testing::OfType;

// The registry is a single instance for the whole process, so a binding made here stays in place
// for tests that run later. Each test therefore works with stub numbers of its own.
TEST(ExternalStubRegistry, BindsReplacesAndAnswersEmptyForUnknownStubs) {
  ExternalStubRegistry& registry = ExternalStubRegistry::Instance();
  registry.Register("STUB_EXT_040", OMBREL_W("py.One"), OMBREL_W("python"));
  EXPECT_EQ(registry.Lookup("STUB_EXT_040").function, OMBREL_W("py.One"));
  EXPECT_EQ(registry.Lookup("STUB_EXT_040").process, OMBREL_W("python"));
  // Registering a name again replaces the whole binding. The process left out here becomes empty
  // instead of staying "python".
  registry.Register("STUB_EXT_040", OMBREL_W("Two"));
  EXPECT_EQ(registry.Lookup("STUB_EXT_040").function, OMBREL_W("Two"));
  EXPECT_TRUE(registry.Lookup("STUB_EXT_040").process.empty());
  // Names are matched with case, and an unknown name yields an empty binding rather than an error.
  EXPECT_TRUE(registry.Lookup("stub_ext_040").function.empty());
  EXPECT_TRUE(registry.Lookup("STUB_EXT_041").process.empty());
}

class ExternalStub : public test::ExternalRoad {};

TEST_F(ExternalStub, AnUnboundStubAnswersNotAvailable) {
  XLOPER12 m = OfType(xltypeMissing);
  // Nothing is bound to this stub, so the call ends in #N/A without a subscription being made.
  EXPECT_EQ(XLValue::View(STUB_EXT_050(&m, &m, &m, &m, &m, &m, &m, &m)).ErrorCode(), xlerrNA);
  EXPECT_TRUE(m_subscribed.empty());
}

TEST_F(ExternalStub, LeftOutArgumentsAreDroppedAndEmptyCellsKept) {
  const WString f = FreshFunction("Stubbed");
  ExternalStubRegistry::Instance().Register("STUB_EXT_049", f, OMBREL_W("worker"));
  XLOPER12 m = OfType(xltypeMissing), nil = OfType(xltypeNil);
  XLValue one(1.0), two(2.0);
  const std::string header = "CALL|" + WideToUtf8(f) + "|";

  // f(1, , 2) is f(1, 2).
  STUB_EXT_049(one.Oper(), &m, two.Oper(), &m, &m, &m, &m, &m);
  // The left-out middle argument closes up, so both the topic and the count "2" are built from the
  // values 1 and 2 alone.
  EXPECT_EQ(NextRequest(), (std::vector<std::string>{header + WideToUtf8(TopicOf(f, {one.Oper(), two.Oper()})) + "|2",
                                                     "i:1", "i:2"}));
  // Once the gaps are dropped this is again (1, 2) with the same topic, so no second request may
  // go out while the first is pending.
  STUB_EXT_049(&m, one.Oper(), &m, two.Oper(), &m, &m, &m, &m);
  EXPECT_TRUE(NextRequest(std::chrono::milliseconds(300)).empty());  // the same call, pending

  // f() and f(empty cell) are two calls.
  STUB_EXT_049(&m, &m, &m, &m, &m, &m, &m, nullptr);
  // A null pointer counts as left out, just like xltypeMissing, which gives a count of 0.
  EXPECT_EQ(NextRequest(), std::vector<std::string>{header + WideToUtf8(TopicOf(f, {})) + "|0"});
  STUB_EXT_049(&nil, &m, &m, &m, &m, &m, &m, &m);
  EXPECT_EQ(NextRequest(), (std::vector<std::string>{header + WideToUtf8(TopicOf(f, {&nil})) + "|1", "n:"}));
  // The registry outlives the fixture, so the binding is overwritten with an empty function name.
  ExternalStubRegistry::Instance().Register("STUB_EXT_049", WString());
}

}  // namespace
}  // namespace ombrel
