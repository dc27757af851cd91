#pragma once
// Completions ("D", "C" and the pairs of "BC") that name a topic string Excel
// has not connected yet. Each is kept until a topic connects with that string,
// and dropped, oldest first, beyond a bound in count, in bytes and in age.
#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>

#include "common/wide_text.h"
#include "rtd_server/core/topic_value.h"

namespace ombrel::rtd {

// A first calculation pass of 100,000 distinct calls completes nearly all of
// them before Excel connects one; the count bound is twice that, so records
// of cells that took their value from the add-in's cache (and never connect)
// cannot push out those of a pass of that size. Excel connects a pass's topics
// when the pass ends: ten minutes covers passes of many minutes.
inline constexpr size_t kMaxPendingCompletions = 200000;
inline constexpr std::chrono::minutes kPendingCompletionMaxAge{10};
// Values come from peers and may be large: their memory is bounded too.
inline constexpr size_t kMaxPendingCompletionBytes = 128u * 1024u * 1024u;

struct PendingLimits {
  size_t maxEntries = kMaxPendingCompletions;
  size_t maxBytes = kMaxPendingCompletionBytes;
  std::chrono::steady_clock::duration maxAge = kPendingCompletionMaxAge;
};

class PendingCompletions {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PendingCompletions(PendingLimits limits = {}) : m_limits(limits) {}

  // Records a completion of the topic string; `value` is what the topic takes
  // when it connects ("C"), none for a completion without a value. A later
  // record of the same string renews it and keeps an earlier value unless it
  // brings its own. False when it cannot be kept (bigger than the whole byte
  // bound, or a bound of no entries).
  bool Record(const WString& topic, std::optional<TopicValue> value, Clock::time_point now);

  // Takes the topic string's record, if one is still within the age bound.
  // The outer optional: whether there was one; the inner: its value.
  std::optional<std::optional<TopicValue>> Take(const WString& topic, Clock::time_point now);

  size_t Size() const { return m_order.size(); }
  size_t Bytes() const { return m_bytes; }

 private:
  struct Entry {
    WString topic;
    std::optional<TopicValue> value;
    Clock::time_point recorded;
    size_t bytes = 0;
  };
  using Order = std::list<Entry>;

  void Drop(Order::iterator it);
  void DropExpired(Clock::time_point now);

  PendingLimits m_limits;
  Order m_order;  // oldest record first
  std::unordered_map<WString, Order::iterator> m_byTopic;
  size_t m_bytes = 0;
};

}  // namespace ombrel::rtd
