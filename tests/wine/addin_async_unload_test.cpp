// Closing and unloading the add-in with asynchronous support on and work in
// flight: the close stops the cache's listener and the command client
// (waiting for them there), so the unload under the loader lock waits for
// nothing and the library really goes.
#include "tests/wine/addin_session.h"

namespace ombrel::wine_tests {
namespace {

TEST(AddinAsyncUnload, FinishesUnderTheWatchdogWithAsyncWorkInFlight) {
  AddinSession s;
  s.LoadAndOpen();
  // Completions whose "D" finds no RTD server: the command client retries
  // them on its own thread while the add-in closes.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.host.CallFunction(L"TestSleepCalc", {host::Value::Num(i)}), host::Value::Err(xlerrNA));
  }
  // A call that never yields may have finished before the stub answers:
  // then its first answer is already the value.
  const host::Value noYield = s.host.CallFunction(L"TestNoYield", {});
  EXPECT_TRUE(noYield == host::Value::Err(xlerrNA) || noYield == host::Value::Utf8("Immediate result"))
      << host::FormatInline(noYield);
  s.CloseAndUnload();
  EXPECT_LT(s.host.LastUnloadMilliseconds(), 5000.0);
  EXPECT_FALSE(s.host.StillMappedAfterUnload()) << "a thread or a ZeroMQ context of the add-in outlived its close";
  s.ExpectClean();
  EXPECT_EQ(FindInOrder(s.Messages(), {"Shutting down RTDCache first to unblock RTD server",
                                       "[RTDCache] Shutdown complete", "All ZMQ clients shut down",
                                       "RTD shutdown complete (COM registration preserved for other instances)",
                                       "xlAutoClose complete"}),
            "");
}

}  // namespace
}  // namespace ombrel::wine_tests
