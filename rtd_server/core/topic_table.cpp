/*
 * Keeps connected topics, the index from text to id and the list of changed ids consistent under
 * one mutex. Connecting fills the first two, a change marks its topic dirty, and a refresh hands
 * the marked values over and empties the list once they are accepted. Disconnecting leaves the
 * dirty list alone, so a refresh has to skip ids that are gone.
 */
#include "rtd_server/core/topic_table.h"

namespace ombrel::rtd {

const WString& TopicData::FirstString() const {
  // Static, so the returned reference stays valid for a topic without strings.
  static const WString kEmpty;
  return strings.empty() ? kEmpty : strings.front();
}

void TopicTable::Connect(TopicId topicId, std::vector<WString> strings, const WString& indexString) {
  std::lock_guard lock(m_mutex);
  TopicData& topic = m_topics[topicId];
  // A reconnection under a different index string leaves the old entry only
  // if it now belongs to another topic.
  if (!topic.indexString.empty() && topic.indexString != indexString) {
    auto it = m_topicIds.find(topic.indexString);
    // If topic 7 moves from "A" to "B" after topic 9 connected with "A", the entry for "A" belongs
    // to 9 and stays.
    if (it != m_topicIds.end() && it->second == topicId) m_topicIds.erase(it);
  }
  topic.topicId = topicId;
  topic.strings = std::move(strings);
  topic.value = Placeholder{};
  topic.indexString = indexString;
  if (!indexString.empty()) m_topicIds[indexString] = topicId;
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
  // Listed first, so a change is never left off the list. Excel reads the
  // latest value, so one entry per topic serves every change until then.
  const bool listed = m_dirtySet.insert(topicId).second;
  try {
    if (listed) m_dirtyTopics.push_back(topicId);
    change(it->second);
  } catch (...) {
    // Undoes just what this call added; an id listed earlier still has a change waiting. The back
    // is compared first because push_back itself may have thrown, leaving the id in the set alone.
    if (listed) {
      if (!m_dirtyTopics.empty() && m_dirtyTopics.back() == topicId) m_dirtyTopics.pop_back();
      m_dirtySet.erase(topicId);
    }
    throw;
  }
  return true;
}

size_t TopicTable::Refresh(const std::function<bool(const std::vector<DirtyTopic>&)>& build) {
  std::lock_guard lock(m_mutex);
  std::vector<DirtyTopic> dirty;
  dirty.reserve(m_dirtyTopics.size());
  for (TopicId id : m_dirtyTopics) {
    auto it = m_topics.find(id);
    // Points into the map, so the pointer may be used during build, while the lock is held, and
    // must not be kept afterwards.
    if (it != m_topics.end()) dirty.push_back({id, &it->second.value});
  }
  // If build returns false or throws, both containers stay as they are and the next refresh offers
  // the same topics again.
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

}  // namespace ombrel::rtd
