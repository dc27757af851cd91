// The external functions' start at open when the add-in's xrpc folder cannot
// be had: the broker, on its fixed ports, still starts.
#include "addin/external/external_lifecycle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "addin/external/broker_endpoints.h"
#include "addin/external/zmq_broker.h"
#include "common/platform.h"
#include "external_test_support.h"
#include "test_support/zmq_ports.h"

namespace ombrel {
namespace {

// Sets or clears an environment variable and puts back what it held.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name), m_old(platform::GetEnv(name)) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(ExternalStart, WithoutTheXrpcFolderTheBrokerStillStartsAndTheRestIsSkipped) {
  test::TempFolder root("external-start");
  const std::string blocked = (root.Path() / "a-file").string();
  test::WriteFile(blocked, "not a folder");
  const struct {
    const char* name;
    const char* localAppData;  // nullptr: no local application data folder at all
    const char* logged;
  } cases[] = {
      {"a file where the folder would be", blocked.c_str(), "xrpc directory not accessible at "},
      {"no local application data folder", nullptr,
       "Failed to get AppData path, skipping external function registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv appData("OMBREL_LOCALAPPDATA", c.localAppData);
    const ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    const ScopedEnv home("HOME", c.localAppData != nullptr ? root.Path().c_str() : nullptr);
    ASSERT_TRUE(platform::LocalAppDataFolder().has_value() == (c.localAppData != nullptr));
    ASSERT_TRUE(test_ports::WaitUntilBindable({kBrokerFrontendEndpoint, kBrokerBackendEndpoint},
                                              std::chrono::seconds(20)));
    test::LogCapture log;
    StartExternalFunctions(log.Logger(), OMBREL_W("/addins/start.xll"), ExcelResult());
    ASSERT_TRUE(g_broker != nullptr) << log.Text();
    EXPECT_TRUE(g_broker->Running());
    EXPECT_EQ(g_broker->FrontendEndpoint(), kBrokerFrontendEndpoint);
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    EXPECT_TRUE(log.Has("ZMQ broker started successfully")) << log.Text();
    EXPECT_FALSE(log.Has("Loading external functions")) << log.Text();
    StopExternalFunctions(log.Logger());
    EXPECT_TRUE(g_broker == nullptr);
  }
}

}  // namespace
}  // namespace ombrel
