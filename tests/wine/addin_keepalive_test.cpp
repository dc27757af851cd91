// The keepalive macro in our Excel host: GET.DOCUMENT, NOW and ON.TIME on the
// host's virtual clock.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cmath>
#include <string>
#include <vector>

#include "tests/wine/addin_session.h"

namespace ombrel::wine_tests {
namespace {

using host::Value;

constexpr double kTwoSeconds = 2.3148148148148147e-05;

std::vector<std::string> MessagesSince(const AddinSession& s, size_t first) {
  std::vector<std::string> all = s.Messages();
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())));
  return all;
}

std::string Attempt(int n) { return "InitKAMacro called (attempt " + std::to_string(n) + "/60)"; }
std::string Retry(int n) {
  return "No workbooks open, can't setup async support. Rescheduling (retry " + std::to_string(n) + "/60)";
}
const std::string kGiveUp = "Max retries reached, giving up on keepalive creation";

// Every xlcOnTime asks for the time NOW gave just before, plus two seconds, for InitKAMacro.
void ExpectEachOnTimeTwoSecondsAfterNow(const host::ExcelHost& excel) {
  const auto calls = excel.Log().Calls();
  std::optional<double> lastNow;
  for (const auto& c : calls) {
    if (c.xlfn == xlfNow && c.code == xlretSuccess && c.result) lastNow = c.result->number;
    if (c.xlfn != xlcOnTime) continue;
    ASSERT_TRUE(lastNow) << "xlcOnTime without NOW before it";
    ASSERT_GE(c.args.size(), 2u);
    EXPECT_NEAR(c.args[0].number, *lastNow + kTwoSeconds, 1e-12);
    EXPECT_EQ(c.args[1], Text(L"InitKAMacro"));
    EXPECT_EQ(c.activity, host::Activity::Macro);
  }
}

TEST(AddinKeepalive, WithoutWorkbookReschedulesSixtyTimesThenGivesUp) {
  AddinSession s;
  s.host.SetDocument(std::nullopt);
  s.LoadAndOpen();
  // Start-up ran it once; it asked to run again in two seconds.
  auto pending = s.host.PendingTimers();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_NEAR(pending[0].time, host::HostClock::kDefaultStart + kTwoSeconds, 1e-12);

  EXPECT_EQ(s.host.AdvanceSeconds(200), 60);
  EXPECT_TRUE(s.host.PendingTimers().empty());
  EXPECT_EQ(s.host.Log().Count(xlfGetDocument), 61u);
  EXPECT_EQ(s.host.Log().Count(xlcOnTime), 60u);
  ExpectEachOnTimeTwoSecondsAfterNow(s.host);
  // 60 reschedules of 2 s: the last run came two minutes after the first.
  EXPECT_NEAR(s.host.Clock().Now(), host::HostClock::kDefaultStart + 200 * host::HostClock::kSecond, 1e-9);

  std::vector<std::string> expected;
  for (int i = 1; i <= 60; ++i) {
    expected.push_back(Attempt(i));
    expected.push_back(Retry(i));
  }
  expected.push_back(Attempt(61));
  expected.push_back(kGiveUp);
  const auto messages = s.Messages();
  EXPECT_EQ(FindInOrder(messages, expected), "");
  EXPECT_EQ(CountMessages(messages, kGiveUp), 1u);
  EXPECT_EQ(CountMessages(messages, Attempt(62)), 0u);

  // Nothing more runs.
  EXPECT_EQ(s.host.AdvanceSeconds(60), 0);
  s.CloseAndUnload();
  s.ExpectClean();
}

TEST(AddinKeepalive, AWorkbookOpenedDuringTheSeriesEndsIt) {
  AddinSession s;
  s.host.SetDocument(std::nullopt);
  s.LoadAndOpen();
  EXPECT_EQ(s.host.AdvanceSeconds(9), 4);  // runs 2 to 5
  s.host.SetDocument(WString(OMBREL_W("Book1")));
  EXPECT_EQ(s.host.AdvanceSeconds(2), 1);
  EXPECT_TRUE(s.host.PendingTimers().empty());
  EXPECT_EQ(FindInOrder(s.Messages(), {Attempt(5), Retry(5), Attempt(6), "Workbooks are open, creating keepalive",
                                       "Keep alive macro ran OK"}),
            "");
  // The counter starts again: a later run without a workbook is attempt 1.
  s.host.SetDocument(std::nullopt);
  const size_t before = s.Messages().size();
  ASSERT_TRUE(s.host.RunMacro(OMBREL_W("InitKAMacro")));
  // The cache's listener thread logs on its own, so only the order counts.
  EXPECT_EQ(FindInOrder(MessagesSince(s, before), {Retry(1)}), "");
  EXPECT_EQ(s.host.PendingTimers().size(), 1u);
  // Closing the add-in cancels its pending OnTime (else Excel would run a
  // macro that is gone); the host reports one left at unload as a problem.
  s.CloseAndUnload();
  s.ExpectClean();
}

TEST(AddinKeepalive, WithAWorkbookOpenSchedulesNothing) {
  AddinSession s;
  s.host.SetDocument(WString(OMBREL_W("Book1")));
  s.LoadAndOpen();
  EXPECT_EQ(s.host.Log().Count(xlfGetDocument), 1u);
  EXPECT_EQ(s.host.Log().Count(xlcOnTime), 0u);
  EXPECT_TRUE(s.host.PendingTimers().empty());
  EXPECT_EQ(FindInOrder(s.Messages(), {Attempt(1), "Workbooks are open, creating keepalive", "Keep alive macro ran OK",
                                       "All good, xlAutoOpen ran OK."}),
            "");
  // Running it again only finds the keepalive.
  const size_t before = s.Messages().size();
  ASSERT_TRUE(s.host.RunMacro(OMBREL_W("InitKAMacro")));
  EXPECT_EQ(FindInOrder(MessagesSince(s, before), {"Keep alive macro ran OK"}), "");
  s.CloseAndUnload();
  s.ExpectClean();  // the GET.DOCUMENT texts were given back
}

// Failed Excel calls leave their result record as it was; the host fills it
// with a bogus text pointer so that a read or a free of it shows.
TEST(AddinKeepalive, FailedExcelCallsAreNeitherFreedNorUsed) {
  struct Case {
    int xlfn;
    const char* name;
  };
  for (const Case c : {Case{xlfGetDocument, "GET.DOCUMENT"}, Case{xlfNow, "NOW"}, Case{xlcOnTime, "ON.TIME"}}) {
    SCOPED_TRACE(c.name);
    host::HostOptions options;
    options.poisonFailedResults = true;
    AddinSession s(options);
    s.host.SetDocument(std::nullopt);
    s.host.FailFunction(c.xlfn, xlretFailed);
    s.LoadAndOpen();
    s.host.AdvanceSeconds(200);
    s.CloseAndUnload();
    // No free of an unfilled record (a bad free), no OnTime at a garbage time
    // (the host reports times before 1900 and non-numbers).
    s.ExpectClean();
    if (c.xlfn == xlfGetDocument) {
      // A failed GET.DOCUMENT counts as no workbook: the series runs.
      EXPECT_EQ(s.host.Log().Count(xlfGetDocument), 61u);
    }
    if (c.xlfn == xlfNow) {
      for (const auto& call : s.host.Log().Calls(xlcOnTime)) ADD_FAILURE() << host::FormatCall(call);
    }
  }
}

TEST(AddinKeepalive, AFailedOnTimeIsLogged) {
  AddinSession s;
  s.host.SetDocument(std::nullopt);
  s.host.FailFunction(xlcOnTime, xlretFailed);
  s.LoadAndOpen();
  bool logged = false;
  for (const auto& line : s.copy.Log()) {
    std::string lower = line.message;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool onTime = lower.find("on.time") != std::string::npos || lower.find("ontime") != std::string::npos;
    if ((line.level == "error" || line.level == "warning") && onTime) logged = true;
  }
  EXPECT_TRUE(logged) << "no warning or error mentioning ON.TIME";
  s.CloseAndUnload();
  s.ExpectClean();
}

// Excel may open the add-in again without closing it. Each open runs the
// macro; the close must leave no run of either open scheduled (the host
// reports one still pending at unload), and each series has its own budget.
TEST(AddinKeepalive, AReopenWithoutCloseLeavesNoRunScheduledAfterClose) {
  AddinSession s;
  s.host.SetDocument(std::nullopt);
  s.LoadAndOpen();
  EXPECT_EQ(s.host.AdvanceSeconds(5), 2);
  ASSERT_EQ(s.host.Open(), 1);
  EXPECT_EQ(s.host.PendingTimers().size(), 1u);
  EXPECT_EQ(CountMessages(s.Messages(), Attempt(1)), 2u);
  EXPECT_EQ(s.host.Close(), 1);
  EXPECT_TRUE(s.host.PendingTimers().empty());
  s.host.Unload();
  s.ExpectClean();
}

TEST(AddinKeepalive, SubscribesTheKeepaliveTopic) {
  AddinSession s;
  s.host.SetDocument(WString(OMBREL_W("Book1")));
  s.LoadAndOpen();
  const auto calls = s.host.Log().Calls(xlfRtd);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].activity, host::Activity::Macro);
  ASSERT_EQ(calls[0].args.size(), 3u);
  EXPECT_EQ(calls[0].args[0], Text(L"ombrel.tarvello"));
  EXPECT_EQ(calls[0].args[1], Value::Missing());
  EXPECT_EQ(calls[0].args[2], Text(L"__OMBREL_KEEPALIVE__"));
  EXPECT_EQ(FindInOrder(s.Messages(), {"Workbooks are open, creating keepalive",
                                       "[RTDCache] Keepalive subscription created successfully",
                                       "Keep alive macro ran OK"}),
            "");
  s.CloseAndUnload();
  s.ExpectClean();  // Excel's answer to xlfRtd went back with xlFree
}

}  // namespace
}  // namespace ombrel::wine_tests
