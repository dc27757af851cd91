#pragma once
// The external calls whose requests went out and whose results have not come
// back, and the end of those that never will: a call whose request could not
// be sent, or was lost with a dropped socket or a worker that went away,
// completes with the text "#ERROR: Process '<name>' not available" (#VALUE! in
// the cell) and Excel is told. Such a failure is shown once: the cell that
// shows it forgets it, so a later calculation sends the call again.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/wide_text.h"

namespace ombrel {

class PendingExternalCalls {
 public:
  static PendingExternalCalls& Instance();

  // The request for `topic` went to the socket of `process`.
  void Sent(const WString& topic, const WString& process);
  // The request for `topic` was not sent.
  void FailUnsent(const WString& topic, const WString& process);
  // The socket of `process` (UTF-8, as the client names it) was dropped with
  // the requests it still held.
  void FailProcess(const std::string& process);
  // A worker went away with the requests it held: which ones is not known.
  void FailAll();

  // True, once, when `topic` was completed by one of the failures above.
  bool TakeFailure(const WString& topic);

  size_t InFlight();  // tests

 private:
  struct Call {
    WString process;
    std::string processUtf8;
  };
  void Fail(const WString& topic, const WString& process);
  void Prune();  // m_mutex held

  std::mutex m_mutex;  // the two members below
  std::unordered_map<WString, Call> m_calls;
  std::unordered_set<WString> m_failed;
  size_t m_pruneAt = 1024;
};

}  // namespace ombrel
