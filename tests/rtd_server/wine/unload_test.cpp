// The library's last FreeLibrary, before and after a server started: once a
// transport's threads have run, the library stays mapped for them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "common/rtd_endpoints.h"
#include "rtd_server/com/com_guards.h"
#include "rtd_server/com/rtd_interfaces.h"
#include "test_support/rtd_client/update_event_sink.h"
#include "tests/rtd_server/wine/tarvello_library.h"
#include "zmq.hpp"

namespace ombrel::rtd::testing {
namespace {

using namespace std::chrono_literals;

bool Mapped() { return GetModuleHandleW(L"Tarvello.dll") != nullptr; }

// The transport's threads have ended once its command port can be bound.
bool CommandPortFree(std::chrono::seconds limit) {
  zmq::context_t context(1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      zmq::socket_t probe(context, zmq::socket_type::router);
      probe.set(zmq::sockopt::linger, 0);
      probe.bind(kRtdCommandEndpoint);
      return true;
    } catch (const zmq::error_t&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return false;
}

TEST(TarvelloUnload, TheLibraryStaysMappedAfterItsLastFreeLibraryOnceAServerStarted) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  ASSERT_FALSE(Mapped());
  {
    // A server that never started leaves nothing behind.
    std::optional<TarvelloLibrary> lib(std::in_place);
    auto server = CreateServer(*lib);
    ASSERT_TRUE(server);
    long result = 0;
    EXPECT_EQ(server->ServerStart(nullptr, &result), E_POINTER);
    server.reset();
    lib.reset();
    EXPECT_FALSE(Mapped());
  }
  {
    std::optional<TarvelloLibrary> lib(std::in_place);
    auto server = CreateServer(*lib);
    ASSERT_TRUE(server);
    auto* sink = new rtd_client::UpdateEventSink();
    long result = 0;
    EXPECT_EQ(server->ServerStart(sink, &result), S_OK);
    EXPECT_EQ(server->ServerTerminate(), S_OK);
    server.reset();
    sink->Release();
    lib.reset();
    EXPECT_TRUE(Mapped());
  }
  // The detached threads finish in the library's code and the process lives on.
  EXPECT_TRUE(CommandPortFree(30s));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Mapped());
  CoUninitialize();
}

}  // namespace
}  // namespace ombrel::rtd::testing
