/*
 * Keeps one numbered history of the add-in's callbacks and of the host's own events, and turns a
 * callback into a line of text. A call takes its number from NextSeq when it arrives but is stored
 * by Add only when it has been answered, so the call list is sorted each time it is read. One
 * mutex guards the counter, the lists and the counts.
 */
#include "test_support/excel_host/call_log.h"

#include <windows.h>

#include <algorithm>
#include <iterator>

#include "addin/shell/excel_names.h"
#include "test_support/excel_host/value_format.h"

namespace ombrel::host {

const char* ThreadKindName(ThreadKind kind) {
  switch (kind) {
    case ThreadKind::Main:
      return "main";
    case ThreadKind::Calc:
      return "calc";
    case ThreadKind::Foreign:
      return "foreign";
  }
  return "?";
}

const char* ActivityName(Activity activity) {
  switch (activity) {
    case Activity::None:
      return "idle";
    case Activity::Open:
      return "open";
    case Activity::Close:
      return "close";
    case Activity::Macro:
      return "macro";
    case Activity::Cell:
      return "cell";
    case Activity::Function:
      return "function";
  }
  return "?";
}

std::string FunctionName(int xlfn) {
  const char* name = ExcelFunctionName(xlfn);
  return name != nullptr ? std::string(name) : "fn#" + std::to_string(xlfn);
}

std::uint64_t CallLog::NextSeq() {
  std::lock_guard lock(m_mutex);
  return ++m_seq;
}

void CallLog::Add(CallRecord record) {
  // The count is raised even while records are off, so Count stays right in long runs that store
  // nothing.
  std::lock_guard lock(m_mutex);
  ++m_counts[record.xlfn];
  if (m_keepRecords) m_calls.push_back(std::move(record));
}

void CallLog::KeepRecords(bool keep) {
  std::lock_guard lock(m_mutex);
  m_keepRecords = keep;
}

std::uint64_t CallLog::AddEvent(std::string what, std::string detail) {
  std::lock_guard lock(m_mutex);
  // Number and event are stored under the same lock, so m_events is in sequence order without
  // sorting.
  ++m_seq;
  if (m_keepRecords) m_events.push_back(HostEvent{m_seq, std::move(what), std::move(detail), GetCurrentThreadId()});
  return m_seq;
}

void CallLog::Clear() {
  // The sequence counter is left alone: numbers go on rising after a Clear and are not reused.
  std::lock_guard lock(m_mutex);
  m_calls.clear();
  m_counts.clear();
  m_events.clear();
}

namespace {

// Nested calls finish first: if xlcRun takes 5 and a call made by its macro takes 6, Add sees 6
// before 5.
std::vector<CallRecord> InSequence(std::vector<CallRecord> calls) {
  std::sort(calls.begin(), calls.end(), [](const CallRecord& a, const CallRecord& b) { return a.seq < b.seq; });
  return calls;
}

}  // namespace

std::vector<CallRecord> CallLog::Calls() const {
  std::vector<CallRecord> calls;
  {
    std::lock_guard lock(m_mutex);
    calls = m_calls;
  }
  return InSequence(std::move(calls));
}

std::vector<CallRecord> CallLog::Calls(int xlfn) const {
  std::vector<CallRecord> calls;
  {
    std::lock_guard lock(m_mutex);
    std::copy_if(m_calls.begin(), m_calls.end(), std::back_inserter(calls),
                 [xlfn](const CallRecord& c) { return c.xlfn == xlfn; });
  }
  return InSequence(std::move(calls));
}

std::vector<HostEvent> CallLog::Events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

size_t CallLog::Count(int xlfn) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_counts.find(xlfn);
  return it == m_counts.end() ? 0 : it->second;
}

std::string FormatCall(const CallRecord& record) {
  std::string out = "#" + std::to_string(record.seq) + " " + ThreadKindName(record.thread) + " " +
                    ActivityName(record.activity) + " " + FunctionName(record.xlfn) + "(";
  // Reads nullArgs at the same index as args, so both lists must have the same length.
  for (size_t i = 0; i < record.args.size(); ++i) {
    if (i > 0) out += ", ";
    out += record.nullArgs[i] ? "null" : FormatInline(record.args[i]);
  }
  out += ") -> " + std::to_string(record.code);
  if (record.result) out += " " + FormatInline(*record.result);
  return out;
}

}  // namespace ombrel::host
