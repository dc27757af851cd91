#pragma once
// Values the host hands to the add-in with memory (text, arrays, references)
// carry xlbitXLFree and are tracked until the add-in gives them back with xlFree.
// What is still tracked at the end is a leak; a free of memory the host never
// handed out (or already took back) is a bad free.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "test_support/excel_host/host_value.h"

namespace ombrel::host {

struct MemoryReport {
  std::uint64_t handedOut = 0;  // values with memory given to the add-in
  std::uint64_t freed = 0;      // of those, given back
  std::uint64_t badFrees = 0;   // frees of memory the host does not hold
  std::vector<std::string> leaks;  // one line per value still out: "#12 xlGetName \"...\""
  bool Clean() const { return leaks.empty() && badFrees == 0; }
};

class HandedOutMemory {
 public:
  HandedOutMemory() = default;
  HandedOutMemory(const HandedOutMemory&) = delete;
  HandedOutMemory& operator=(const HandedOutMemory&) = delete;
  ~HandedOutMemory();

  // Builds `value` into `out`; values with memory get xlbitXLFree and are tracked
  // under the call's sequence number and function name.
  void HandOut(const Value& value, XLOPER12& out, std::uint64_t seq, const std::string& function);

  // xlFree of one record. Values without memory need nothing; false (and a
  // message) for a bad free.
  bool Free(const XLOPER12& oper, std::string& message);

  MemoryReport Report() const;

 private:
  struct Entry {
    XLOPER12 oper;  // the record as handed out (for the final release)
    std::uint64_t seq;
    std::string description;
  };
  static const void* Key(const XLOPER12& oper);

  mutable std::mutex m_mutex;
  std::unordered_map<const void*, Entry> m_out;
  std::uint64_t m_handedOut = 0;
  std::uint64_t m_freed = 0;
  std::uint64_t m_badFrees = 0;
};

}  // namespace ombrel::host
