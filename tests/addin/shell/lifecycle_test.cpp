// Start-up, load check, keepalive macro and close against a fake Excel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_engine_lifecycle.h"
#include "addin/shell/excel_api.h"
#include "addin/shell/keepalive_macro.h"
#include "addin/shell/logging_setup.h"
#include "common/platform.h"
#include "fake_excel.h"
#include "tests/addin/luau/engine_threads.h"

// Declared by hand with C linkage, so each signature has to match its definition: the linker
// compares only the names.
extern "C" int xlAutoOpen();
extern "C" int xlAutoClose();
extern "C" int InitKAMacro();
extern "C" XLOPER12* ombrelLoadedOK();

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::FakeExcel;

// What the fake answers to xlGetName; the tests expect it back as the first argument of both
// registrations.
const WString kXllPath = OMBREL_W("C:\\addins\\lifecycle.xll");
// Excel serial time counts days, so .5 is noon and two seconds are 2.0 / 86400.0.
constexpr double kNow = 46000.5;

// Finds the module that holds this very function, the test binary, and takes the log folder's name
// from its stem. Both lookups must succeed, because their results are dereferenced directly.
fs::path LogFile() {
  const auto exe = platform::ModuleFileName(platform::ModuleFromAddress(reinterpret_cast<const void*>(&LogFile)));
  return *platform::LocalAppDataFolder() / "ombrel" / AddinStem(*exe) / "ombrel.log";
}

// Flushes first, so that messages still buffered are in the file when it is read. Binary mode
// keeps string positions equal to byte offsets, which is what m_logStart relies on.
std::string ReadLog() {
  spdlog::default_logger()->flush();
  std::ifstream in(LogFile(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts occurrences of `needle` in the log written since `offset`.
size_t CountInLog(const std::string& needle, size_t offset) {
  // The log may only grow after `offset` was taken: substr throws if the text has become shorter
  // than that.
  const std::string log = ReadLog().substr(offset);
  size_t n = 0;
  // A needle with its opening parenthesis, such as "(attempt 1/60)", does not match inside
  // "(attempt 61/60)".
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

// An Excel with a workbook switch, a clock, ON.TIME's list of scheduled runs
// and an RTD answer.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    m_excel.On(xlGetName, [this](auto&, XLValue& r) {
      if (m_nameFails) return xlretFailed;
      r = m_nameIsNumber ? XLValue(3.0) : XLValue(kXllPath);
      return xlretSuccess;
    });
    m_excel.On(xlfRegister, [this](const std::vector<XLValue>& args, XLValue& r) {
      if (args.at(1).AsWString() == m_refuse) return xlretFailed;
      // Excel refuses a registration with success and an error value.
      r = args.at(1).AsWString() == m_refuseWithError ? XLValue::Error(xlerrValue)
                                                       : XLValue(static_cast<double>(++m_registrations));
      return xlretSuccess;
    });
    m_excel.On(xlcRun, [](const std::vector<XLValue>& args, XLValue& r) {
      if (args.at(0).AsWString() != OMBREL_W("InitKAMacro")) return xlretFailed;
      r = XLValue(InitKAMacro() != 0);
      return xlretSuccess;
    });
    m_excel.On(xlfGetDocument, [this](const std::vector<XLValue>& args, XLValue& r) {
      EXPECT_EQ(args.at(0).AsNumber(), 1.0);
      r = m_workbookOpen ? XLValue(WString(OMBREL_W("Book1"))) : XLValue::Error(xlerrNA);
      return xlretSuccess;
    });
    m_excel.On(xlfNow, [this](auto&, XLValue& r) {
      if (m_nowFails) return xlretFailed;
      r = XLValue(m_clock);
      return xlretSuccess;
    });
    m_excel.On(xlcOnTime, [this](const std::vector<XLValue>& args, XLValue& r) {
      if (m_onTimeFails) return xlretFailed;
      const double when = args.at(0).AsNumber();
      if (args.size() == 4) {  // cancel: only a run still scheduled
        auto it = m_pending.find(when);
        if (it == m_pending.end()) {
          r = XLValue::Error(xlerrValue);
          return xlretSuccess;
        }
        m_pending.erase(it);
      } else if (m_onTimeRefuses) {
        r = XLValue::Error(xlerrValue);
        return xlretSuccess;
      } else {
        m_pending.insert(when);
      }
      r = XLValue(true);
      return xlretSuccess;
    });
    m_excel.On(xlcMessage, [](auto&, XLValue& r) {
      r = XLValue(true);
      return xlretSuccess;
    });
    m_excel.On(xlfRtd, [this](const std::vector<XLValue>& args, XLValue& r) {
      m_rtdCalls.push_back(args);
      if (m_rtdFailures > 0) {
        --m_rtdFailures;
        return xlretFailed;
      }
      r = XLValue(WString(OMBREL_W("RTD Server Active")));
      return xlretSuccess;
    });
    GetLogger("ombrel.WinXLL");  // the log file, as start-up sets it up
    // Each test (and each repetition) begins a series of its own, without a
    // keepalive subscription.
    EndKeepalive();
    StartKeepaliveSeries();
    m_logStart = ReadLog().size();
  }

  // Opens the add-in and keeps a handle on the engine it made: the engine's
  // threads are detached at close, and TearDown waits for those of closed
  // engines, so none still runs (and logs) while the test binary ends.
  int Open() {
    // Kept only to compare addresses. It is not dereferenced after xlAutoOpen, which may have
    // replaced the engine.
    const LuauEngine* before = g_luau_engine_owner.get();
    const int result = xlAutoOpen();
    if (g_luau_engine_owner && g_luau_engine_owner.get() != before) {
      // A weak handle, so that the fixture does not itself keep a closed engine alive.
      m_engines.push_back(g_luau_engine_owner->SharedStorage());
    }
    return result;
  }

  void TearDown() override {
    const std::weak_ptr<const void> open =
        g_luau_engine_owner ? g_luau_engine_owner->SharedStorage() : std::weak_ptr<const void>();
    for (const std::weak_ptr<const void>& engine : m_engines) {
      // Two weak pointers share an owner when neither orders before the other. This works for
      // expired handles as well, where comparing the results of lock() would not. An engine that
      // is still open is skipped, because its threads are expected to run on.
      if (!engine.owner_before(open) && !open.owner_before(engine)) continue;  // not closed
      EXPECT_TRUE(test::WaitUntilEngineThreadsEnd(engine, std::chrono::seconds(30)))
          << "an engine's threads still run after close";
    }
    // Has to come before the two counts: cancelling gets an answer from Excel as well, and that
    // value must also have been freed.
    CancelPendingKeepalive();
    EXPECT_EQ(m_excel.Outstanding(), 0) << "values from Excel were not freed";
    EXPECT_EQ(m_excel.BadFrees(), 0);
  }

  // Runs the earliest scheduled macro, moving the clock to it.
  void RunScheduledOnce() {
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_FALSE(m_pending.empty());
    m_clock = *m_pending.begin();
    // Removed before the macro runs, as Excel drops a run when it starts it; the macro may then
    // add its successor without the two being mixed up.
    m_pending.erase(m_pending.begin());
    InitKAMacro();
  }

  // Runs scheduled macros, earliest first, moving the clock to each one,
  // until none is pending.
  int RunScheduled() {
    int runs = 0;
    // The cap ends the loop even if the macro never stops rescheduling itself; a caller then sees
    // 1000 runs instead of a hang.
    while (!m_pending.empty() && runs < 1000) {
      m_clock = *m_pending.begin();
      m_pending.erase(m_pending.begin());
      InitKAMacro();
      ++runs;
    }
    return runs;
  }

  FakeExcel m_excel;
  size_t m_logStart = 0;
  // Engines made by Open, whether closed since or not; TearDown tells them apart.
  std::vector<std::weak_ptr<const void>> m_engines;
  bool m_nameFails = false, m_nameIsNumber = false, m_workbookOpen = false;
  bool m_nowFails = false, m_onTimeFails = false, m_onTimeRefuses = false;
  WString m_refuse, m_refuseWithError;
  int m_registrations = 0;
  // How many of the coming RTD calls fail; each failure takes one off.
  int m_rtdFailures = 0;
  std::vector<std::vector<XLValue>> m_rtdCalls;
  double m_clock = kNow;
  // Sorted, so begin() is the earliest run. Equal times are kept apart, so two series scheduled
  // for the same moment still show up as two entries.
  std::multiset<double> m_pending;
};

// First of the tests that open a workbook: the keepalive does not exist yet.
TEST_F(Lifecycle, AFailedKeepaliveSubscriptionIsRetriedWithinTheSeries) {
  m_workbookOpen = true;
  // The direct run and the first two reruns fail, and the third rerun succeeds: three reruns, four
  // RTD calls.
  m_rtdFailures = 3;
  InitKAMacro();
  EXPECT_EQ(RunScheduled(), 3);
  ASSERT_EQ(m_rtdCalls.size(), 4u);
  for (const auto& args : m_rtdCalls) {
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0].AsWString(), OMBREL_W("ombrel.tarvello"));
    // The server argument of RTD is left out, which means a server on this machine.
    EXPECT_TRUE(args[1].IsMissing());
    EXPECT_EQ(args[2].AsWString(), OMBREL_W("__OMBREL_KEEPALIVE__"));
  }
  EXPECT_EQ(CountInLog("[warning] [RTDCache] Failed to create keepalive subscription, error=32", m_logStart), 3u);
  EXPECT_EQ(CountInLog("Keepalive subscription failed. Rescheduling (retry 3/60)", m_logStart), 1u);
  EXPECT_EQ(CountInLog("[RTDCache] Keepalive subscription created successfully", m_logStart), 1u);
  EXPECT_EQ(CountInLog("Keep alive macro ran OK", m_logStart), 1u);
  // Excel's answer was freed (TearDown); a later run subscribes nothing.
  InitKAMacro();
  EXPECT_EQ(m_rtdCalls.size(), 4u);
  EXPECT_EQ(CountInLog("[RTDCache] Keepalive already created", m_logStart), 1u);
}

TEST_F(Lifecycle, OpenRegistersLoadCheckAndKeepaliveAndRunsIt) {
  EXPECT_EQ(Open(), 1);
  const auto regs = m_excel.Calls(xlfRegister);
  ASSERT_EQ(regs.size(), 2u);
  // In xlfRegister's order: module, procedure, type text, function name, argument names, macro
  // type, category, shortcut, help topic, description. "Q" is an XLOPER12 result, and macro type
  // "1" is a worksheet function.
  const std::vector<WString> loadCheck = {kXllPath,       OMBREL_W("ombrelLoadedOK"), OMBREL_W("Q"),
                                          OMBREL_W("ombrel.OK"), OMBREL_W(""),        OMBREL_W("1"),
                                          OMBREL_W("ombrel"),    OMBREL_W(""),        OMBREL_W(""),
                                          OMBREL_W("Returns 'ombrel OK' if ombrel loaded")};
  // Here "A" is a boolean result and macro type "2" makes it a command, which is what xlcRun and
  // ON.TIME can start by name.
  const std::vector<WString> keepalive = {kXllPath,         OMBREL_W("InitKAMacro"), OMBREL_W("A"),
                                          OMBREL_W("InitKAMacro"), OMBREL_W(""),     OMBREL_W("2"),
                                          OMBREL_W("ombrel"),      OMBREL_W(""),     OMBREL_W(""),
                                          OMBREL_W("Initialize keepalive")};
  for (const auto& [call, expected] : {std::pair{regs[0], loadCheck}, {regs[1], keepalive}}) {
    ASSERT_EQ(call.args.size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(call.args[i].AsWString(), expected[i]) << "argument " << i + 1;
  }
  // The macro ran once and, with no workbook, rescheduled itself.
  EXPECT_EQ(m_excel.Calls(xlcRun).size(), 1u);
  ASSERT_EQ(m_pending.size(), 1u);
  // The first retry is due two seconds after the time NOW gave.
  EXPECT_DOUBLE_EQ(*m_pending.begin(), kNow + 2.0 / 86400.0);
  // The add-in's name was asked for once.
  EXPECT_EQ(m_excel.Calls(xlGetName).size(), 1u);

  for (const char* line : {"ombrel v0.9.10 xlAutoOpened", "Async execution: enabled (default - no resource flag found)",
                           "XLL path: C:\\addins\\lifecycle.xll", "InitKAMacro xlfRegister returned success",
                           "Running InitKAMacro (will retry later if no workbooks open)",
                           "All good, xlAutoOpen ran OK."}) {
    EXPECT_EQ(CountInLog(line, m_logStart), 1u) << line;
  }
  // Also cancels the run still pending and closes the engine, so TearDown can wait for its
  // threads.
  EXPECT_EQ(xlAutoClose(), 1);
}

TEST_F(Lifecycle, OpenFailsWithoutTheAddinPath) {
  m_nameFails = true;
  EXPECT_EQ(Open(), 0);
  EXPECT_EQ(CountInLog("[error] Failed to get XLL name", m_logStart), 1u);
  EXPECT_TRUE(m_excel.Calls(xlfRegister).empty());

  m_nameFails = false;
  m_nameIsNumber = true;
  EXPECT_EQ(Open(), 0);
  // 4097 is xltypeNum (1) plus xlbitXLFree (4096): the logged type still carries the memory bit,
  // which marks the value as one Excel wants back.
  EXPECT_EQ(CountInLog("[error] xlGetName returned unexpected type: 4097", m_logStart), 1u);
  EXPECT_TRUE(m_excel.Calls(xlfRegister).empty());
}

TEST_F(Lifecycle, RefusedKeepaliveRegistrationIsLoggedAndTheMacroStillRuns) {
  // The fake's xlcRun goes by the macro's name alone, so the run still reaches InitKAMacro
  // although its registration failed.
  m_refuse = OMBREL_W("InitKAMacro");
  EXPECT_EQ(Open(), 1);
  EXPECT_EQ(CountInLog("[error] InitKAMacro registration failed with code: 32", m_logStart), 1u);
  EXPECT_EQ(m_excel.Calls(xlcRun).size(), 1u);
  xlAutoClose();
}

TEST_F(Lifecycle, KeepaliveReschedulesSixtyTimesThenGivesUp) {
  InitKAMacro();
  const int reruns = RunScheduled();
  // The first run is started by hand and each of the next 60 by its predecessor. Run 61 finds the
  // retries used up and schedules nothing, which empties m_pending and ends the loop.
  EXPECT_EQ(reruns, 60);  // 61 runs in all
  EXPECT_EQ(CountInLog("InitKAMacro called (attempt 1/60)", m_logStart), 1u);
  EXPECT_EQ(CountInLog("InitKAMacro called (attempt 61/60)", m_logStart), 1u);
  EXPECT_EQ(CountInLog("Rescheduling (retry 60/60)", m_logStart), 1u);
  EXPECT_EQ(CountInLog("[warning] Max retries reached, giving up on keepalive creation", m_logStart), 1u);
  // The time is a sum of 60 rounded additions, hence a tolerance; 1e-9 of a day is under a tenth
  // of a millisecond.
  EXPECT_NEAR(m_clock, kNow + 60 * 2.0 / 86400.0, 1e-9);

  // A later run starts a fresh series.
  InitKAMacro();
  EXPECT_EQ(CountInLog("InitKAMacro called (attempt 1/60)", m_logStart), 2u);
  EXPECT_EQ(m_pending.size(), 1u);
}

TEST_F(Lifecycle, OpenWorkbookEndsTheSeries) {
  InitKAMacro();
  m_clock = *m_pending.begin();
  m_pending.clear();
  InitKAMacro();  // the scheduled run
  // The switch is flipped between two scheduled runs, so the third attempt is the first to see a
  // workbook. RTD calls are not checked here, because an earlier test may already have created the
  // keepalive.
  m_workbookOpen = true;
  m_clock = *m_pending.begin();
  m_pending.clear();
  InitKAMacro();
  EXPECT_EQ(CountInLog("InitKAMacro called (attempt 3/60)", m_logStart), 1u);
  EXPECT_EQ(CountInLog("Workbooks are open, creating keepalive", m_logStart), 1u);
  EXPECT_EQ(CountInLog("Keep alive macro ran OK", m_logStart), 1u);
  EXPECT_TRUE(m_pending.empty());
  m_workbookOpen = false;
  InitKAMacro();
  // Success ends a series just as giving up does: the count starts again at 1 instead of going on
  // to 4.
  EXPECT_EQ(CountInLog("InitKAMacro called (attempt 1/60)", m_logStart), 2u);
}

TEST_F(Lifecycle, FailedNowOrOnTimeSchedulesNothingAndIsLogged) {
  m_nowFails = true;
  InitKAMacro();
  // Without the current time there is nothing to schedule from, so ON.TIME must not be called at
  // all.
  EXPECT_TRUE(m_excel.Calls(xlcOnTime).empty());
  EXPECT_EQ(CountInLog("[error] InitKAMacro: NOW failed", m_logStart), 1u);

  m_nowFails = false;
  m_onTimeFails = true;
  InitKAMacro();
  EXPECT_TRUE(m_pending.empty());
  EXPECT_EQ(CountInLog("[error] InitKAMacro: ON.TIME failed (code 32: xlretFailed)", m_logStart), 1u);

  // Success with an error value is no schedule either: close cancels nothing.
  m_onTimeFails = false;
  m_onTimeRefuses = true;
  InitKAMacro();
  EXPECT_EQ(CountInLog("[error] InitKAMacro: ON.TIME failed (code 0, #VALUE!)", m_logStart), 1u);
  const size_t calls = m_excel.Calls(xlcOnTime).size();
  xlAutoClose();
  // An unchanged count shows that the refused request was not remembered as pending.
  EXPECT_EQ(m_excel.Calls(xlcOnTime).size(), calls);
}

// Excel may open the add-in again without closing it; close must leave no
// run of either open scheduled, and each open's series has its own 60.
TEST_F(Lifecycle, ReopenWithoutCloseLeavesNoRunScheduledAfterClose) {
  EXPECT_EQ(Open(), 1);
  m_clock += 1.0 / 86400.0;
  RunScheduledOnce();
  EXPECT_EQ(Open(), 1);
  // The rerun and the second open both schedule for four seconds after kNow, so a run left over
  // from the first open would show as a second entry with the same time.
  EXPECT_EQ(m_pending.size(), 1u) << "one series at a time";
  // One first attempt for each open; the rerun between them was attempt 2 of the first series.
  EXPECT_EQ(CountInLog("InitKAMacro called (attempt 1/60)", m_logStart), 2u);
  EXPECT_EQ(xlAutoClose(), 1);
  EXPECT_TRUE(m_pending.empty()) << "a keepalive run is still scheduled after close";
}

// The module may stay mapped from one open to the next (a script call still
// ran at close): the keepalive subscription ended with the close, and the
// next open makes it again.
TEST_F(Lifecycle, AnOpenAfterCloseSubscribesTheKeepaliveAgain) {
  m_workbookOpen = true;
  for (int session = 1; session <= 2; ++session) {
    EXPECT_EQ(Open(), 1);
    EXPECT_EQ(m_rtdCalls.size(), static_cast<size_t>(session)) << "session " << session;
    EXPECT_EQ(xlAutoClose(), 1);
  }
  for (const auto& args : m_rtdCalls) EXPECT_EQ(args.at(2).AsWString(), OMBREL_W("__OMBREL_KEEPALIVE__"));
  EXPECT_EQ(CountInLog("[RTDCache] Keepalive already created", m_logStart), 0u);
}

// Excel holds a due ON.TIME run back while it is busy (a dialog, a running
// macro). A run of the series that an open replaces is cancelled even when
// its time has passed, so none outlives close.
TEST_F(Lifecycle, AReopenCancelsADueRunThatExcelHeldBack) {
  EXPECT_EQ(Open(), 1);
  ASSERT_EQ(m_pending.size(), 1u);
  m_clock = *m_pending.begin() + 3.0 / 86400.0;  // 3 s past it, not run
  EXPECT_EQ(Open(), 1);
  EXPECT_EQ(m_pending.size(), 1u) << "one series at a time";
  // A run that Excel starts is no longer Excel's to cancel: it schedules the
  // next one and asks nothing else of ON.TIME.
  const size_t onTime = m_excel.Calls(xlcOnTime).size();
  RunScheduledOnce();
  EXPECT_EQ(m_excel.Calls(xlcOnTime).size(), onTime + 1);
  EXPECT_EQ(CountInLog("Cancelling the scheduled InitKAMacro failed", m_logStart), 0u);
  EXPECT_EQ(xlAutoClose(), 1);
  EXPECT_TRUE(m_pending.empty()) << "a keepalive run is still scheduled after close";
}

TEST_F(Lifecycle, RefusedRegistrationsAreReportedAsSuch) {
  m_refuseWithError = OMBREL_W("InitKAMacro");
  // A refused registration does not fail the open, be it the macro's or, further down, the load
  // check's.
  EXPECT_EQ(Open(), 1);
  EXPECT_EQ(CountInLog("InitKAMacro xlfRegister returned success", m_logStart), 0u);
  EXPECT_EQ(CountInLog("[error] InitKAMacro registration refused (code 0, #VALUE!)", m_logStart), 1u);
  xlAutoClose();

  m_refuseWithError = OMBREL_W("ombrelLoadedOK");
  EXPECT_EQ(Open(), 1);
  EXPECT_EQ(CountInLog("[error] \"ombrel.OK\" registration failed (code 0, #VALUE!)", m_logStart), 1u);
  xlAutoClose();
}

TEST_F(Lifecycle, RegistrationsUseTheNameAskedForOnce) {
  // xlGetName's second answer would be a number: only the first one counts.
  int asked = 0;
  // On replaces the handler SetUp installed for this function; the other handlers stay.
  m_excel.On(xlGetName, [&asked](auto&, XLValue& r) {
    r = asked++ == 0 ? XLValue(kXllPath) : XLValue(3.0);
    return xlretSuccess;
  });
  EXPECT_EQ(Open(), 1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(CountInLog("InitKAMacro xlfRegister returned success", m_logStart), 1u);
  for (const auto& reg : m_excel.Calls(xlfRegister)) EXPECT_EQ(reg.args.at(0).AsWString(), kXllPath);
  xlAutoClose();
}

TEST_F(Lifecycle, CloseCancelsAPendingKeepaliveRun) {
  InitKAMacro();
  ASSERT_EQ(m_pending.size(), 1u);
  const double when = *m_pending.begin();
  EXPECT_EQ(xlAutoClose(), 1);
  EXPECT_TRUE(m_pending.empty());
  const auto onTime = m_excel.Calls(xlcOnTime);
  ASSERT_FALSE(onTime.empty());
  const auto& cancel = onTime.back().args;
  // The cancelling form of ON.TIME: the scheduled time, the macro, no latest time, and FALSE to
  // take the run off the list.
  ASSERT_EQ(cancel.size(), 4u);
  EXPECT_DOUBLE_EQ(cancel[0].AsNumber(), when);
  EXPECT_EQ(cancel[1].AsWString(), OMBREL_W("InitKAMacro"));
  EXPECT_TRUE(cancel[2].IsMissing());
  EXPECT_FALSE(cancel[3].AsBool());
  // InitKAMacro was called without Open, so close finds no async part to shut down and must still
  // run to its end.
  for (const char* line : {"xlAutoClose starting...", "Async was not initialized, skipping RTD shutdown",
                           "xlAutoClose complete"}) {
    EXPECT_EQ(CountInLog(line, m_logStart), 1u) << line;
  }
  // Nothing pending: a second close cancels nothing.
  const size_t before = m_excel.Calls(xlcOnTime).size();
  xlAutoClose();
  EXPECT_EQ(m_excel.Calls(xlcOnTime).size(), before);
}

TEST_F(Lifecycle, LoadCheckAnswersOmbrelOk) {
  // Repeated calls must each give a complete record, although nothing is given back between them.
  for (int i = 0; i < 30; ++i) {
    XLOPER12* x = ombrelLoadedOK();
    ASSERT_EQ(x->xltype, xltypeStr | xlbitDLLFree);
    // The first unit of val.str holds the length and the text begins after it, with no terminator
    // to rely on.
    EXPECT_EQ(WString(x->val.str + 1, x->val.str[0]), OMBREL_W("ombrel OK"));
  }
}

}  // namespace
}  // namespace ombrel

int main(int argc, char** argv) {
  // The log goes to a folder of this run's own.
  const auto dir = std::filesystem::temp_directory_path() / ("ombrel-lifecycle-" + std::to_string(::getpid()));
  // Process ids are reused, so a folder left by an earlier run is cleared first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("OMBREL_LOCALAPPDATA", dir.c_str(), 1);
  ::unsetenv("OMBREL_DEBUG");
  ::testing::InitGoogleTest(&argc, argv);
  // The result is kept until the folder is gone, then returned so that a failed test fails the
  // process.
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(dir);
  return rc;
}
