/*
 * Tracks the memory blocks in values given to the add-in, so that unreturned ones can be listed.
 * HandOut files a record under its block's address, Free removes it by that address, and the
 * destructor releases the rest. The mutex guards the map and the counters.
 */
#include "test_support/excel_host/handed_out_memory.h"

#include <algorithm>
#include <cstdio>

#include "test_support/excel_host/value_format.h"

namespace ombrel::host {

namespace {
}

HandedOutMemory::~HandedOutMemory() {
  for (auto& [key, entry] : m_out) ReleaseOperMemory(entry.oper);
}

// The address of the block identifies a value, so a copied XLOPER12 can be freed as well as the
// one filled in. Types without a block give null and are not tracked.
const void* HandedOutMemory::Key(const XLOPER12& oper) {
  switch (BaseType(oper.xltype)) {
    case xltypeStr:
      return oper.val.str;
    case xltypeMulti:
      return oper.val.array.lparray;
    case xltypeRef:
      return oper.val.mref.lpmref;
    default:
      return nullptr;
  }
}

void HandedOutMemory::HandOut(const Value& value, XLOPER12& out, std::uint64_t seq, const std::string& function) {
  BuildOper(value, out);
  const void* key = Key(out);
  if (key == nullptr) return;
  out.xltype |= xlbitXLFree;
  std::lock_guard lock(m_mutex);
  ++m_handedOut;
  std::string description = "#" + std::to_string(seq) + " " + function + " " + FormatInline(value);
  m_out.emplace(key, Entry{out, seq, std::move(description)});
}

bool HandedOutMemory::Free(const XLOPER12& oper, std::string& message) {
  const void* key = Key(oper);
  if (key == nullptr) return true;
  Entry entry;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_out.find(key);
    if (it == m_out.end()) {
      ++m_badFrees;
      char buffer[96];
      std::snprintf(buffer, sizeof buffer, "xlFree of memory the host does not hold (type 0x%X, %p)", oper.xltype, key);
      message = buffer;
      return false;
    }
    // The release below uses this stored record, so changes the add-in made to the type or array
    // size in its own copy do not matter.
    entry = it->second;
    m_out.erase(it);
    ++m_freed;
  }
  ReleaseOperMemory(entry.oper);
  return true;
}

MemoryReport HandedOutMemory::Report() const {
  std::lock_guard lock(m_mutex);
  MemoryReport report;
  report.handedOut = m_handedOut;
  report.freed = m_freed;
  report.badFrees = m_badFrees;
  std::vector<const Entry*> entries;
  for (const auto& [key, entry] : m_out) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  for (const Entry* e : entries) report.leaks.push_back(e->description);
  return report;
}

}  // namespace ombrel::host
