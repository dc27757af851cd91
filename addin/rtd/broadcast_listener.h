#pragma once
// What RTDCache's listener thread owns: the ZeroMQ context and SUB socket of
// one Initialize, and its stop request. Internal to the cache.
#include <atomic>
#include <memory>

#include "addin/rtd/rtd_cache.h"
#include "zmq.hpp"

namespace ombrel {

struct RTDCache::Listener {
  std::unique_ptr<zmq::context_t> context;
  std::unique_ptr<zmq::socket_t> socket;  // the listener thread's alone once it runs
  std::atomic<bool> stop{false};
  platform::ModuleHandle pin = nullptr;  // keeps the add-in mapped while ZeroMQ runs
};

}  // namespace ombrel
