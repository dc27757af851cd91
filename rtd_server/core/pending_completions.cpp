/*
 * Keeps records in a list ordered by time, with a map from topic string to list position, so the
 * oldest record and a named one are both found without walking the list. Record and Take discard
 * expired records before they look anything up. Drop keeps the list, the map and the byte total in
 * step.
 */
#include "rtd_server/core/pending_completions.h"

#include <variant>

namespace ombrel::rtd {
namespace {

// What one record holds in memory, near enough for a bound.
size_t BytesOf(const WString& topic, const std::optional<TopicValue>& value) {
  constexpr size_t kOverhead = 160;  // list node, index node, allocations (measured near 350 bytes in all)
  size_t bytes = kOverhead + topic.size() * sizeof(WChar) * 2;  // the entry and the index key
  if (value) {
    if (const WString* text = std::get_if<WString>(&*value)) bytes += text->size() * sizeof(WChar);
  }
  return bytes;
}

}  // namespace

bool PendingCompletions::Record(const WString& topic, std::optional<TopicValue> value, Clock::time_point now) {
  DropExpired(now);
  if (auto found = m_byTopic.find(topic); found != m_byTopic.end()) {
    // The earlier value must be moved out before Drop destroys its entry.
    if (!value) value = std::move(found->second->value);
    Drop(found->second);
  }
  Entry entry{topic, std::move(value), now, 0};
  entry.bytes = BytesOf(entry.topic, entry.value);
  // Without this test the loop below would empty the list for an entry that cannot fit.
  if (entry.bytes > m_limits.maxBytes || m_limits.maxEntries == 0) return false;
  while (!m_order.empty() && (m_order.size() >= m_limits.maxEntries || m_bytes + entry.bytes > m_limits.maxBytes)) {
    Drop(m_order.begin());
  }
  m_order.push_back(std::move(entry));
  auto last = std::prev(m_order.end());
  // The byte total grows after both inserts succeed, so a throw here needs the list undone and
  // nothing else.
  try {
    m_byTopic.emplace(last->topic, last);
  } catch (...) {
    m_order.pop_back();
    throw;
  }
  m_bytes += last->bytes;
  return true;
}

std::optional<std::optional<TopicValue>> PendingCompletions::Take(const WString& topic, Clock::time_point now) {
  DropExpired(now);
  auto found = m_byTopic.find(topic);
  if (found == m_byTopic.end()) return std::nullopt;
  std::optional<TopicValue> value = std::move(found->second->value);
  Drop(found->second);
  return value;
}

void PendingCompletions::Drop(Order::iterator it) {
  m_bytes -= it->bytes;
  // The map goes first because its key is read from the list entry.
  m_byTopic.erase(it->topic);
  m_order.erase(it);
}

void PendingCompletions::DropExpired(Clock::time_point now) {
  while (!m_order.empty() && now - m_order.front().recorded > m_limits.maxAge) Drop(m_order.begin());
}

}  // namespace ombrel::rtd
