// Closing and unloading the add-in in our Excel host.
#include <algorithm>

#include "tests/wine/addin_session.h"

namespace ombrel::wine_tests {
namespace {

std::uint64_t EventSeq(const host::ExcelHost& excel, const std::string& what, int occurrence = 0) {
  int seen = 0;
  for (const auto& e : excel.Log().Events())
    if (e.what == what && seen++ == occurrence) return e.seq;
  ADD_FAILURE() << "no host event " << what << " #" << occurrence;
  return 0;
}

TEST(AddinShutdown, ClosesThenUnloadsInOrderWithinTheWatchdog) {
  AddinSession s;
  s.LoadAndOpen();
  s.CloseAndUnload();
  const auto& log = s.host;
  EXPECT_LT(EventSeq(log, "xlAutoOpen returned"), EventSeq(log, "xlAutoClose"));
  EXPECT_LT(EventSeq(log, "xlAutoClose returned"), EventSeq(log, "FreeLibrary"));
  EXPECT_LT(EventSeq(log, "FreeLibrary"), EventSeq(log, "FreeLibrary returned"));
  // The watchdog ends the process when FreeLibrary takes 5 s; well under it here.
  EXPECT_LT(s.host.LastUnloadMilliseconds(), 5000.0);
  // FreeLibrary really unmapped it, so its unload path ran.
  EXPECT_FALSE(s.host.StillMappedAfterUnload());
  // Nothing called Excel from a thread Excel does not know, or after the close.
  s.ExpectClean();
  const auto messages = s.Messages();
  EXPECT_EQ(FindInOrder(messages, {"All good, xlAutoOpen ran OK.", "xlAutoClose starting...", "Shutting down Luau engine",
                                   "Freeing temp pool", "xlAutoClose complete"}),
            "");
  const bool asyncLine = std::find(messages.begin(), messages.end(), "Async was not initialized, skipping RTD shutdown") !=
                             messages.end() ||
                         std::find(messages.begin(), messages.end(), "Shutting down RTDCache first to unblock RTD server") !=
                             messages.end();
  EXPECT_TRUE(asyncLine);
}

TEST(AddinShutdown, ReopensAfterCloseAndClosesTwice) {
  AddinSession s;
  s.LoadAndOpen();
  EXPECT_EQ(s.host.Close(), 1);
  EXPECT_FALSE(s.host.FindRegistration(L"ombrel.OK"));
  ASSERT_EQ(s.host.Open(), 1);
  EXPECT_EQ(s.host.CallFunction(L"ombrel.OK", {}), Text(L"ombrel OK"));
  EXPECT_EQ(s.host.Close(), 1);
  EXPECT_EQ(s.host.Close(), 1);
  s.host.Unload();
  // Closing twice is harmless: the host reports no call after the close other than frees.
  s.ExpectClean();
  EXPECT_EQ(CountMessages(s.Messages(), "xlAutoClose complete"), 3u);
}

}  // namespace
}  // namespace ombrel::wine_tests
