#pragma once
// Topics whose cell went away before they had an entry: the next in-process
// store of such a topic (the late completion of an execution whose cell is
// gone) is refused once. A mark that no store takes stays, so marks are kept
// in two generations: when the newer one is full the older one is dropped,
// and a mark lives through at least `generation` later marks. Not
// thread-safe: the cache's lock guards it.
#include <cstddef>
#include <unordered_set>

#include "common/wide_text.h"

namespace ombrel {

class EvictionMarks {
 public:
  explicit EvictionMarks(size_t generation = 32768) : m_generation(generation == 0 ? 1 : generation) {}

  void Mark(const WString& topic) {
    if (m_older.count(topic) != 0) return;
    if (m_newer.size() >= m_generation) {
      m_older.swap(m_newer);
      m_newer.clear();
    }
    m_newer.insert(topic);
  }
  bool Empty() const { return m_newer.empty() && m_older.empty(); }
  bool Has(const WString& topic) const {
    return !Empty() && (m_newer.count(topic) != 0 || m_older.count(topic) != 0);
  }
  // Removes the topic's mark; true when there was one.
  bool Take(const WString& topic) {
    if (Empty()) return false;
    return (m_newer.erase(topic) + m_older.erase(topic)) != 0;
  }
  size_t Size() const { return m_newer.size() + m_older.size(); }

 private:
  size_t m_generation;
  std::unordered_set<WString> m_newer;
  std::unordered_set<WString> m_older;
};

}  // namespace ombrel
