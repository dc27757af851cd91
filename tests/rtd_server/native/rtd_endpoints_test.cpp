/*
 * Checks how the broadcast endpoint is chosen: an acceptable override from the environment wins,
 * otherwise an ipc path under the local data folder is used, and a separate function words the
 * warning. The environment belongs to the whole process, so the fixture points it at a scratch
 * folder and clears it after each test.
 */
#include "common/rtd_endpoints.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace ombrel {
namespace {

// A port must be a whole number from 1 to 65535, so 0, 65536, an empty port and "5x" all fail. An
// ipc endpoint needs a path after the scheme.
TEST(RtdEndpoints, OverrideAcceptsOnlyIpcAndLoopbackTcp) {
  const struct {
    const char* endpoint;
    bool accepted;
  } cases[] = {
      {"tcp://127.0.0.1:55556", true}, {"tcp://127.0.0.1:1", true},      {"ipc:///tmp/x", true},
      {"tcp://127.0.0.1:0", false},    {"tcp://127.0.0.1:65536", false}, {"tcp://127.0.0.1:", false},
      {"tcp://127.0.0.1:5x", false},   {"tcp://0.0.0.0:55556", false},   {"tcp://*:55556", false},
      {"tcp://10.0.0.1:55556", false}, {"ipc://", false},                {"inproc://x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAcceptableRtdPubEndpoint(c.endpoint), c.accepted) << c.endpoint;
}

class RtdEndpointsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("ombrel_rtd_endpoints_" + std::to_string(::getpid()));
    // Removed and not made again, so a test that finds the runtime folder knows the code under
    // test created it.
    std::filesystem::remove_all(root);
    setenv("OMBREL_LOCALAPPDATA", root.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kRtdPubEndpointVariable);
    unsetenv("OMBREL_LOCALAPPDATA");
    std::filesystem::remove_all(root);
  }
  std::filesystem::path root;
};

TEST_F(RtdEndpointsEnv, DefaultIsAnIpcPathInTheRuntimeFolderWhichExists) {
  // The variable may be inherited from the shell that runs the tests.
  unsetenv(kRtdPubEndpointVariable);
  const auto folder = root / "ombrel" / "runtime";
  EXPECT_EQ(RtdBroadcastEndpoint(), "ipc://" + (folder / "ombrel_rtd_pub").string());
  // Must follow the call above, which makes the folder as well as returning the path.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(RtdEndpointsEnv, AcceptableOverrideWinsAndAnUnacceptableOneIsIgnored) {
  setenv(kRtdPubEndpointVariable, "tcp://127.0.0.1:55556", 1);
  EXPECT_EQ(RtdBroadcastEndpoint(), "tcp://127.0.0.1:55556");
  setenv(kRtdPubEndpointVariable, "tcp://0.0.0.0:55556", 1);
  // rfind from position 0 is a prefix test; here only the fallback to ipc matters.
  EXPECT_EQ(RtdBroadcastEndpoint().rfind("ipc://", 0), 0u);
}

TEST_F(RtdEndpointsEnv, EveryOverrideIsWarnedOf) {
  unsetenv(kRtdPubEndpointVariable);
  // Unset and empty differ: an unset variable gives no warning, while one set to "" counts as an
  // unacceptable override, as the last case shows.
  EXPECT_EQ(RtdPubEndpointWarning(), "");
  const struct {
    const char* endpoint;
    const char* warning;
  } cases[] = {
      {"tcp://127.0.0.1:55556", "OMBREL_RTD_PUB_ENDPOINT is set: RTD broadcasts go to tcp://127.0.0.1:55556, "
                                "where any local process of any user can subscribe and read every value"},
      {"ipc:///tmp/shared", "OMBREL_RTD_PUB_ENDPOINT is set: RTD broadcasts go to ipc:///tmp/shared instead of "
                            "the per-user socket; whoever can open that path can read every value"},
      {"tcp://0.0.0.0:55556", "OMBREL_RTD_PUB_ENDPOINT 'tcp://0.0.0.0:55556' is neither an ipc path nor tcp on "
                              "127.0.0.1, and is ignored"},
      {"", "OMBREL_RTD_PUB_ENDPOINT '' is neither an ipc path nor tcp on 127.0.0.1, and is ignored"},
  };
  for (const auto& c : cases) {
    setenv(kRtdPubEndpointVariable, c.endpoint, 1);
    EXPECT_EQ(RtdPubEndpointWarning(), c.warning) << c.endpoint;
  }
}

}  // namespace
}  // namespace ombrel
