// Which backend connections are workers, from the monitor's events in order:
// a worker leaving says how many are left; anything else leaving says nothing.
// Named cases, then every order in which one I/O thread can deliver the
// events of a few workers and probes.
#include <gtest/gtest.h>

#include <functional>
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

// What one connection does, as the units of events it emits in order; a
// failed handshake and its disconnection come as one unit (one I/O thread
// emits them back to back).
enum class Kind { WorkerLeaves, WorkerStays, ProbeCloses, ProbeStaysOpen };

std::vector<std::vector<char>> UnitsOf(Kind kind) {
  switch (kind) {
    case Kind::WorkerLeaves: return {{'A'}, {'H'}, {'D'}};
    case Kind::WorkerStays: return {{'A'}, {'H'}};
    case Kind::ProbeCloses: return {{'A'}, {'F', 'D'}};
    case Kind::ProbeStaysOpen: return {{'A'}};
  }
  return {};
}

// Feeds every interleaving of the connections' units to a fresh
// BackendPeers and checks each step against what happened: the count is the
// workers whose handshake came and who have not left, and only a worker's
// leaving is reported, with the workers left. The number of orders tried.
size_t CheckEveryOrder(const std::vector<Kind>& kinds) {
  struct Event {
    char what;
    size_t connection;
  };
  std::vector<std::vector<std::vector<char>>> units;
  for (Kind kind : kinds) units.push_back(UnitsOf(kind));
  std::vector<size_t> next(kinds.size(), 0);
  std::vector<Event> order;
  size_t orders = 0;
  const std::function<void()> extend = [&] {
    if (::testing::Test::HasFatalFailure()) return;
    bool any = false;
    for (size_t c = 0; c < kinds.size(); ++c) {
      if (next[c] == units[c].size()) continue;
      any = true;
      for (char what : units[c][next[c]]) order.push_back({what, c});
      ++next[c];
      extend();
      --next[c];
      order.resize(order.size() - units[c][next[c]].size());
    }
    if (any) return;
    ++orders;
    BackendPeers peers;
    std::vector<bool> joined(kinds.size(), false), left(kinds.size(), false);
    std::string trace;
    for (const Event& e : order) {
      const std::uint32_t fd = static_cast<std::uint32_t>(10 + e.connection);
      trace += std::string(1, e.what) + std::to_string(e.connection) + " ";
      const bool worker = kinds[e.connection] == Kind::WorkerLeaves || kinds[e.connection] == Kind::WorkerStays;
      std::optional<size_t> reported;
      switch (e.what) {
        case 'A': peers.Accepted(fd); break;
        case 'H': peers.HandshakeSucceeded(); joined[e.connection] = true; break;
        case 'F': peers.HandshakeFailed(); break;
        case 'D': reported = peers.Disconnected(fd); left[e.connection] = true; break;
      }
      size_t workers = 0;
      for (size_t c = 0; c < kinds.size(); ++c) workers += joined[c] && !left[c];
      ASSERT_EQ(peers.Workers(), workers) << trace;
      if (e.what == 'D') {
        ASSERT_EQ(reported, worker ? std::optional<size_t>(workers) : std::nullopt) << trace;
      }
    }
  };
  extend();
  return orders;
}

TEST(BackendPeers, EveryOrderOneIoThreadCanDeliverIsCountedRight) {
  using K = Kind;
  const std::vector<std::vector<Kind>> sets = {
      {K::WorkerLeaves, K::WorkerLeaves, K::ProbeCloses, K::ProbeStaysOpen},
      {K::WorkerLeaves, K::WorkerStays, K::ProbeCloses, K::ProbeCloses, K::ProbeStaysOpen},
      {K::WorkerLeaves, K::WorkerLeaves, K::WorkerLeaves, K::ProbeCloses},
  };
  size_t orders = 0;
  for (const std::vector<Kind>& kinds : sets) orders += CheckEveryOrder(kinds);
  EXPECT_EQ(orders, 5040u + 75600u + 92400u);
}

}  // namespace
}  // namespace ombrel
