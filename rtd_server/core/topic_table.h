#pragma once
// Excel's connected topics, the index from topic string to TopicID, the
// list of topics changed since the last refresh and the completions that wait
// for their topic's connection, all under one mutex.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/wide_text.h"
#include "rtd_server/core/pending_completions.h"
#include "rtd_server/core/topic_value.h"

namespace ombrel::rtd {

using TopicId = int32_t;

struct TopicData {
  TopicId topicId = 0;
  std::vector<WString> strings;  // the string elements Excel passed, in order
  TopicValue value;
  WString indexString;  // the text entered in the index on connection (may be empty)

  const WString& FirstString() const;
};

// One column of a refresh: the TopicID and its current value.
struct DirtyTopic {
  TopicId topicId;
  const TopicValue* value;
};

// What a completion by topic string did.
struct Completion {
  bool changed = false;   // a connected topic changed
  bool recorded = false;  // none is connected: kept for the connection
  WString firstString;    // the changed topic's first string
};

class TopicTable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TopicTable(PendingLimits limits = {}) : m_pending(limits) {}

  // Inserts or replaces the topic; its value becomes the placeholder. A
  // non-empty index string makes the index map it to `topicId`, and a
  // completion recorded for that string is applied: the topic takes its value
  // (if it has one) and is marked dirty. Returns whether one was applied; its
  // value, if any, goes to `*value` when given.
  bool Connect(TopicId topicId, std::vector<WString> strings, const WString& indexString,
               Clock::time_point now = Clock::now(), std::optional<TopicValue>* value = nullptr);

  // A completion that names its topic by string: the topic connected with it
  // takes `value` (if any) and is marked dirty; with none connected, the
  // completion is recorded for the topic's connection (neither, when the
  // record cannot keep it). One lock throughout,
  // so a connection never slips between the lookup and the record.
  Completion Complete(const WString& topicString, std::optional<TopicValue> value, Clock::time_point now = Clock::now());

  // Removes the topic and returns its first string (empty when the topic is
  // unknown or has no strings). The index entry goes only if it was entered
  // by this topic and still maps to it.
  WString Disconnect(TopicId topicId);

  // TopicID most recently connected with this index string.
  std::optional<TopicId> Lookup(const WString& indexString) const;

  // Applies `change` to a connected topic and marks it dirty (a topic already
  // marked keeps its place); false when the topic is not connected.
  bool Change(TopicId topicId, const std::function<void(TopicData&)>& change);

  // Calls `build` with every dirty topic that is still connected, once each,
  // in order of first change. The list is cleared unless `build` returns
  // false. Returns the number of entries handed over.
  size_t Refresh(const std::function<bool(const std::vector<DirtyTopic>&)>& build);

  bool Contains(TopicId topicId) const;
  size_t Size() const;
  size_t PendingCount() const;

 private:
  // Marks a connected topic dirty, then applies `change`; nothing stays marked
  // when `change` throws.
  void ChangeLocked(TopicData& topic, const std::function<void(TopicData&)>& change);

  mutable std::mutex m_mutex;
  std::unordered_map<TopicId, TopicData> m_topics;
  std::unordered_map<WString, TopicId> m_topicIds;
  std::vector<TopicId> m_dirtyTopics;
  std::unordered_set<TopicId> m_dirtySet;  // the members of m_dirtyTopics
  PendingCompletions m_pending;
};

}  // namespace ombrel::rtd
