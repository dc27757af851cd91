#pragma once
// The add-in's own RTD singletons with asynchronous support on: RTDCache,
// and ZmqRtdClient talking to a test ROUTER on the server's fixed command
// endpoint; the outcome of every "D" is recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "addin/rtd/rtd_cache.h"
#include "addin/rtd/zmq_rtd_client.h"
#include "addin/shell/addin_state.h"
#include "common/rtd_endpoints.h"
#include "common/text_conversion.h"
#include "test_support/zmq_ports.h"
#include "test_router.h"

namespace ombrel::test {

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_async_initialized.store(true);
    ASSERT_TRUE(test_ports::WaitUntilBindable({kRtdCommandEndpoint}, std::chrono::seconds(20)));
    s_router = std::make_unique<TestRouter>(kRtdCommandEndpoint);
    ZmqRtdClient::Instance().Start();
    ZmqRtdClient::Instance().SetDirtyObserver([](const std::string& topic, bool ok) {
      std::lock_guard lock(s_mutex);
      s_dirty[topic].push_back(ok);
      s_changed.notify_all();
    });
  }
  static void TearDownTestSuite() {
    ZmqRtdClient::Instance().Shutdown();
    ZmqRtdClient::Instance().SetDirtyObserver({});
    s_router.reset();
    g_async_initialized.store(false);
  }

  // Waits for the outcome of a "D" of the topic; false after a long wait.
  static bool WaitForDirty(const WString& topic, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(s_mutex);
    const std::string key = WideToUtf8(topic);
    return s_changed.wait_for(lock, timeout, [&] { return s_dirty.count(key) != 0; }) && s_dirty[key].front();
  }

  static inline std::unique_ptr<TestRouter> s_router;
  static inline std::mutex s_mutex;
  static inline std::condition_variable s_changed;
  static inline std::map<std::string, std::vector<bool>> s_dirty;
};

// A topic of its own for each use.
inline WString FreshTopic(const char* name) {
  static int counter = 0;
  return Utf8ToWide(std::string("feedbeef:") + name + "#" + std::to_string(++counter));
}

}  // namespace ombrel::test
