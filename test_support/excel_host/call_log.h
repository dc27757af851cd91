#pragma once
// The record of everything the add-in asked of the host, and of what the host
// did to the add-in, in one sequence.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support/excel_host/host_value.h"

namespace ombrel::host {

// Which thread called: Excel's main thread, one of its calculation threads, or
// a thread Excel does not know (the add-in's own).
enum class ThreadKind { Main, Calc, Foreign };
// What the host was doing on that thread when the call arrived.
enum class Activity { None, Open, Close, Macro, Cell, Function };

const char* ThreadKindName(ThreadKind kind);
const char* ActivityName(Activity activity);
// "xlfRegister", "xlcOnTime", ..., or "fn#1234" for an unknown number.
std::string FunctionName(int xlfn);

// One Excel12 callback.
struct CallRecord {
  std::uint64_t seq = 0;
  int xlfn = 0;
  std::vector<Value> args;      // deep copies (xlFree: the records' types only)
  std::vector<bool> nullArgs;   // true where the add-in passed a null pointer
  int code = 0;                 // the return code the host gave
  std::optional<Value> result;  // what the host wrote into the result record, if anything
  unsigned long threadId = 0;
  ThreadKind thread = ThreadKind::Main;
  Activity activity = Activity::None;
  int depth = 0;                // nesting of callbacks on the thread (a macro run by xlcRun)
};

// Something the host did: "xlAutoOpen", "xlAutoOpen returned", "macro InitKAMacro", ...
struct HostEvent {
  std::uint64_t seq = 0;
  std::string what;
  std::string detail;
  unsigned long threadId = 0;
};

class CallLog {
 public:
  std::uint64_t NextSeq();
  // Every call is counted; the records of calls and events are kept only
  // while records are kept (the default), for Calls() and Events().
  void Add(CallRecord record);
  void KeepRecords(bool keep);
  std::uint64_t AddEvent(std::string what, std::string detail);
  void Clear();

  // In sequence order.
  std::vector<CallRecord> Calls() const;
  std::vector<CallRecord> Calls(int xlfn) const;
  std::vector<HostEvent> Events() const;
  size_t Count(int xlfn) const;

 private:
  mutable std::mutex m_mutex;
  std::uint64_t m_seq = 0;
  bool m_keepRecords = true;
  std::vector<CallRecord> m_calls;
  std::map<int, size_t> m_counts;  // xlfn -> calls
  std::vector<HostEvent> m_events;
};

// One line per call: "#12 main open xlfRegister(...) -> 0 10001".
std::string FormatCall(const CallRecord& record);

}  // namespace ombrel::host
