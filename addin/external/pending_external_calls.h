#pragma once
// The external calls whose requests went out and whose results have not come
// back, and what becomes of them when a request is lost. A worker that goes
// away takes the requests it held, and which ones is not known: while other
// workers are left, every call in flight is sent again, the broker hands the
// requests to the workers left, and a call that a worker still computes may
// then be computed twice (the topic names the call, so the second answer
// changes nothing). A call whose request could not be sent, or was lost with a
// dropped socket or with the last worker, completes with the text
// "#ERROR: Process '<name>' not available" (#VALUE! in the cell) and Excel is
// told. Such a failure is shown once: the cell that shows it forgets it, so a
// later calculation sends the call again.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/wide_text.h"

namespace ombrel {

class PendingExternalCalls {
 public:
  using Request = std::shared_ptr<const std::vector<std::string>>;

  static PendingExternalCalls& Instance();

  // The request for `topic` (its frames) goes to the socket of `process` next;
  // recorded first, so that a worker lost meanwhile has it sent again.
  void Sending(const WString& topic, const WString& process, Request request);
  // The request for `topic` was not sent; nothing when a dropped socket ended
  // the call already.
  void FailUnsent(const WString& topic, const WString& process);
  // The socket of `process` (UTF-8, as the client names it) was dropped with
  // the requests it still held.
  void FailProcess(const std::string& process);
  // A worker went away with the requests it held; `workersLeft` remain at the
  // broker's backend.
  void WorkerLost(size_t workersLeft);

  // True, once, when `topic` was completed by one of the failures above.
  bool TakeFailure(const WString& topic);

  size_t InFlight();  // tests

 private:
  PendingExternalCalls();
  // The cache's broadcasts completed these calls: their records go.
  static void Completed(const std::vector<const WString*>& topics);
  struct Call {
    WString process;
    std::string processUtf8;
    Request request;
  };
  void Fail(const WString& topic, const WString& process);
  void SendAgain(size_t workersLeft);
  void FailAll();
  std::vector<std::pair<WString, Call>> Calls();
  void Prune();  // m_mutex held

  std::mutex m_mutex;  // the two members below
  std::unordered_map<WString, Call> m_calls;
  std::unordered_set<WString> m_failed;
  size_t m_pruneAt = 1024;
};

}  // namespace ombrel
