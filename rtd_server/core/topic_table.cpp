/*
 * Keeps connected topics, their string index and the list of changed topics consistent, with every
 * public table method holding the one mutex for its whole run. Connection and completion may come
 * in either order: a completion that finds no topic waits in `m_pending` until Connect takes it.
 * New values go through ChangeLocked, which lists the topic for the next Refresh. The callbacks
 * given to Change and Refresh run with that non-recursive mutex held, so they must not call back
 * into the table.
 */
#include "rtd_server/core/topic_table.h"

namespace ombrel::rtd {

const WString& TopicData::FirstString() const {
  static const WString kEmpty;
  return strings.empty() ? kEmpty : strings.front();
}

bool TopicTable::Connect(TopicId topicId, std::vector<WString> strings, const WString& indexString,
                         Clock::time_point now, std::optional<TopicValue>* value) {
  std::lock_guard lock(m_mutex);
  TopicData& topic = m_topics[topicId];
  // A reconnection under a different index string leaves the old entry only
  // if it now belongs to another topic.
  if (!topic.indexString.empty() && topic.indexString != indexString) {
    // Say topic 7 connected with "A" and topic 9 did so later: the entry reads 9, so moving 7 to
    // "B" must leave it alone.
    auto it = m_topicIds.find(topic.indexString);
    if (it != m_topicIds.end() && it->second == topicId) m_topicIds.erase(it);
  }
  topic.topicId = topicId;
  topic.strings = std::move(strings);
  topic.value = Placeholder{};
  topic.indexString = indexString;
  // The topic stays connected but cannot be found by string, and no recorded completion is looked
  // for.
  if (indexString.empty()) return false;
  m_topicIds[indexString] = topicId;
  auto recorded = m_pending.Take(indexString, now);
  if (!recorded) return false;
  ChangeLocked(topic, [&](TopicData& t) {
    // Copied, since the same value is moved out to the caller below. A completion without a value
    // keeps the placeholder yet still marks the topic dirty.
    if (*recorded) t.value = **recorded;
  });
  if (value) *value = std::move(*recorded);
  return true;
}

Completion TopicTable::Complete(const WString& topicString, std::optional<TopicValue> value, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  auto id = m_topicIds.find(topicString);
  auto topic = id == m_topicIds.end() ? m_topics.end() : m_topics.find(id->second);
  if (topic == m_topics.end()) {
    Completion kept;
    kept.recorded = m_pending.Record(topicString, std::move(value), now);
    return kept;
  }
  Completion done;
  done.changed = true;
  ChangeLocked(topic->second, [&](TopicData& t) {
    if (value) t.value = std::move(*value);
    done.firstString = t.FirstString();
  });
  return done;
}

WString TopicTable::Disconnect(TopicId topicId) {
  std::lock_guard lock(m_mutex);
  auto it = m_topics.find(topicId);
  if (it == m_topics.end()) return {};
  WString first = it->second.FirstString();
  if (!it->second.indexString.empty()) {
    auto entry = m_topicIds.find(it->second.indexString);
    if (entry != m_topicIds.end() && entry->second == topicId) m_topicIds.erase(entry);
  }
  // The id may remain on the dirty list; Refresh passes over it unless the id has been connected
  // again by then.
  m_topics.erase(it);
  return first;
}

std::optional<TopicId> TopicTable::Lookup(const WString& indexString) const {
  std::lock_guard lock(m_mutex);
  auto it = m_topicIds.find(indexString);
  if (it == m_topicIds.end()) return std::nullopt;
  return it->second;
}

bool TopicTable::Change(TopicId topicId, const std::function<void(TopicData&)>& change) {
  std::lock_guard lock(m_mutex);
  auto it = m_topics.find(topicId);
  if (it == m_topics.end()) return false;
  ChangeLocked(it->second, change);
  return true;
}

void TopicTable::ChangeLocked(TopicData& topic, const std::function<void(TopicData&)>& change) {
  const TopicId topicId = topic.topicId;
  // Listed first, so a change is never left off the list. Excel reads the
  // latest value, so one entry per topic serves every change until then.
  const bool listed = m_dirtySet.insert(topicId).second;
  try {
    if (listed) m_dirtyTopics.push_back(topicId);
    change(topic);
  } catch (...) {
    if (listed) {
      // If push_back itself threw, the last entry is another topic's and must stay.
      if (!m_dirtyTopics.empty() && m_dirtyTopics.back() == topicId) m_dirtyTopics.pop_back();
      m_dirtySet.erase(topicId);
    }
    throw;
  }
}

size_t TopicTable::Refresh(const std::function<bool(const std::vector<DirtyTopic>&)>& build) {
  std::lock_guard lock(m_mutex);
  std::vector<DirtyTopic> dirty;
  dirty.reserve(m_dirtyTopics.size());
  for (TopicId id : m_dirtyTopics) {
    auto it = m_topics.find(id);
    // Points into the map, so `build` must not keep the pointer after it returns.
    if (it != m_topics.end()) dirty.push_back({id, &it->second.value});
  }
  // With 3, 5 and 8 listed and 5 disconnected, `build` gets two entries; true clears all three
  // ids, while false or an exception keeps them for the next call.
  if (build(dirty)) {
    m_dirtyTopics.clear();
    m_dirtySet.clear();
  }
  return dirty.size();
}

bool TopicTable::Contains(TopicId topicId) const {
  std::lock_guard lock(m_mutex);
  return m_topics.count(topicId) != 0;
}

size_t TopicTable::Size() const {
  std::lock_guard lock(m_mutex);
  return m_topics.size();
}

size_t TopicTable::PendingCount() const {
  std::lock_guard lock(m_mutex);
  return m_pending.Size();
}

}  // namespace ombrel::rtd
