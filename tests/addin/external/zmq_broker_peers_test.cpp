// Which backend connections are workers, from the monitor's events in order:
// a worker leaving says how many are left; anything else leaving says nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "addin/external/zmq_broker_peers.h"

namespace ombrel {
namespace {

// One event: 'A' accepted and 'D' disconnected (with the connection), 'H' a
// handshake that succeeded, 'F' one that failed; and what a disconnection must
// report (-1: nothing, else the workers left).
struct Step {
  char event;
  std::uint32_t connection = 0;
  int reported = -1;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(BackendPeers, OnlyAPeerThatCompletedTheHandshakeIsAWorker) {
  const std::vector<Case> cases = {
      {"a worker joins and goes", {{'A', 1}, {'H'}, {'D', 1, 0}}},
      {"a port probe connects and closes", {{'A', 1}, {'F'}, {'D', 1}}},
      {"a peer of another kind is dropped without a handshake", {{'A', 1}, {'D', 1}}},
      {"probes come and go between two workers",
       {{'A', 1}, {'H'}, {'A', 2}, {'F'}, {'D', 2}, {'A', 3}, {'H'}, {'A', 4}, {'F'}, {'D', 4}, {'D', 3, 1},
        {'D', 1, 0}}},
      {"a second worker joins and goes while the first stays", {{'A', 1}, {'H'}, {'A', 2}, {'H'}, {'D', 2, 1}, {'D', 1, 0}}},
      {"the only worker goes while a probe holds its connection open",
       {{'A', 1}, {'H'}, {'A', 2}, {'D', 1, 0}, {'F'}, {'D', 2}}},
      // The handshake cannot be told apart while the probe handshakes too.
      {"a worker joins while a probe is open, and the probe goes first",
       {{'A', 1}, {'A', 2}, {'H'}, {'F'}, {'D', 1}, {'D', 2, 0}}},
      {"a worker joins while a probe is open, and the worker goes first",
       {{'A', 1}, {'A', 2}, {'H'}, {'D', 2, 0}, {'F'}, {'D', 1}}},
      {"two workers handshake together", {{'A', 1}, {'A', 2}, {'H'}, {'H'}, {'D', 1, 1}, {'D', 2, 0}}},
      {"a connection never accepted here", {{'D', 7}}},
  };
  for (const Case& c : cases) {
    BackendPeers peers;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.event) {
        case 'A':
          peers.Accepted(step.connection);
          break;
        case 'H':
          peers.HandshakeSucceeded();
          break;
        case 'F':
          peers.HandshakeFailed();
          break;
        case 'D': {
          const std::optional<size_t> left = peers.Disconnected(step.connection);
          EXPECT_EQ(left ? static_cast<int>(*left) : -1, step.reported) << c.name << ", step " << i;
          break;
        }
      }
    }
    EXPECT_EQ(peers.Workers(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace ombrel
