#pragma once
// The external calls whose requests went out and whose results have not come
// back, and what becomes of them when a request is lost.
//
// One request per call is in flight: a call whose cache entry went (a clear,
// or Excel let go of the topic) while its request was out waits for that
// request's result again instead of sending a second one (once; a call that
// loses its entry twice before its result comes sends again, and so does one
// whose record went with the others of calls no cell waits for, when many
// are in flight).
//
// A worker that goes away takes the requests it held, and which ones is not
// known: every call in flight is sent again once, through the broker, which
// hands it to a worker left or keeps it until one connects. A call that was
// sent again and is then in flight when a worker goes away once more (a call
// that ends its worker does that) is not sent a third time. A call that was
// sent again may run twice: on the worker that was already computing it and
// on another (the topic names the call, so the second answer changes
// nothing).
//
// A call that is not sent again, whose request could not be sent, was lost
// with a dropped socket, or found no worker at the broker within its wait,
// completes with the text "#ERROR: Process '<name>' not available" (#VALUE!
// in the cell) and Excel is told. Such a failure is shown once: the cell that
// shows it forgets it, so a later calculation sends the call again.
#include <chrono>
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

  // True when `request` (the frames of a call of `topic`) is in flight
  // already: the call's new placeholder is to wait for its result, and
  // nothing is to be sent. Once per request; another call whose topic agrees
  // (its key hashes alike) sends its own.
  bool Resume(const WString& topic, const std::vector<std::string>& request);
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
  // The broker gave up requests, named by their header frames, that found no
  // worker within `waited`.
  void Unserved(const std::vector<std::string>& headers, std::chrono::milliseconds waited);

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
    bool lostOnce = false;  // sent again after a worker went away
    bool resumed = false;   // a new placeholder waits for this request
  };
  using Record = std::pair<WString, Call>;
  void Fail(const WString& topic, const WString& process);
  // Fails the call when `call` is still its record; false when not.
  bool FailRecord(const WString& topic, const Call& call);
  // Drops the record when `call` is still it.
  void Forget(const WString& topic, const Call& call);
  std::vector<Record> Calls();
  void Prune();  // m_mutex held

  std::mutex m_mutex;  // the two members below
  std::unordered_map<WString, Call> m_calls;
  std::unordered_set<WString> m_failed;
  size_t m_pruneAt = 1024;
};

}  // namespace ombrel
