/*
 * Plays Excel's part on one thread: it calculates cells through the stub call, connects the topics
 * they ask for and recalculates those the server reports dirty. Run publishes the loop in g_loop
 * and installs Entry, so a stub's xlfRtd comes back, still inside Calculate, to Rtd, which ties
 * the topic to the cell in m_current. The mutex guards only the pending flag that Notify sets; the
 * rest belongs to the thread in Run. SetServer has to come before Run.
 */
#include "bench/scale/excel_loop.h"

#include <atomic>
#include <optional>

#include "addin/rtd/rtd_cache.h"
#include "addin/shell/excel_api.h"

namespace ombrel::bench {

namespace {
// Entry is a static function without a context argument, so it finds the running loop here.
std::atomic<ExcelLoop*> g_loop{nullptr};
}  // namespace

ExcelLoop::ExcelLoop(int cells, double firstNumber, StubCall call)
    : m_call(std::move(call)), m_firstNumber(firstNumber), m_cells(static_cast<size_t>(cells)) {
  m_topicIds.reserve(m_cells.size());
  m_cellOfTopic.reserve(m_cells.size());
}

ExcelLoop::~ExcelLoop() {
  ExcelLoop* self = this;
  // Clears the pointer only if it still names this loop; another loop's stays.
  g_loop.compare_exchange_strong(self, nullptr);
}

void ExcelLoop::Notify() {
  std::lock_guard lock(m_mutex);
  m_pending = true;
  m_notified.notify_one();
}

bool ExcelLoop::WaitNotified(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_mutex);
  const bool notified = m_notified.wait_for(lock, wait, [this] { return m_pending; });
  // Cleared before the caller refreshes, so a Notify during the refresh brings another pass.
  // Several notifications before a wait merge into one.
  m_pending = false;
  return notified;
}

int OMBREL_STDCALL ExcelLoop::Entry(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result) {
  ExcelLoop* loop = g_loop.load();
  if (xlfn == xlFree) return xlretSuccess;
  if (xlfn != xlfRtd || loop == nullptr) return xlretInvXlfn;
  return loop->Rtd(count, opers, result);
}

int ExcelLoop::Rtd(int count, LPXLOPER12* opers, LPXLOPER12 result) {
  if (count < 3 || opers[2] == nullptr || opers[2]->xltype != xltypeStr || m_current < 0) return xlretInvXloper;
  const XCHAR* text = opers[2]->val.str;
  // Excel strings carry their length in the first character: 3, 'a', 'b', 'c' is "abc".
  WString topic(text + 1, static_cast<size_t>(text[0]));
  // A topic asked for again keeps its id and is not connected twice.
  auto [it, inserted] = m_topicIds.try_emplace(std::move(topic), m_nextTopicId);
  if (inserted) {
    ++m_nextTopicId;
    m_server->Connect(it->second, {it->first});
  }
  m_cells[static_cast<size_t>(m_current)].topic = it->second;
  m_cellOfTopic[it->second] = m_current;
  m_askedRtd = true;
  if (result != nullptr) {
    result->xltype = xltypeErr;
    result->val.err = xlerrNA;
  }
  return xlretSuccess;
}

void ExcelLoop::Calculate(int cell) {
  Cell& c = m_cells[static_cast<size_t>(cell)];
  if (c.done) return;
  m_current = cell;
  m_askedRtd = false;
  const XLOPER12* value = m_call(m_firstNumber + cell);
  m_current = -1;
  ++m_calculations;
  // A cell that asked for its topic is still waiting, whatever the stub returned.
  if (m_askedRtd) return;
  // The cell took its value without xlfRtd: Excel drops its topic.
  c.done = true;
  ++m_done;
  m_lastDone = std::chrono::steady_clock::now();
  if (value == nullptr || value->xltype != xltypeNum || value->val.num != m_firstNumber + cell) ++m_wrong;
  if (c.topic >= 0) m_toDisconnect.push_back(c.topic);
}

void ExcelLoop::CalculationEnded() {
  for (rtd::TopicId topic : m_toDisconnect) {
    m_server->Disconnect(topic);
    m_cellOfTopic.erase(topic);
  }
  m_toDisconnect.clear();
}

void ExcelLoop::Run(std::chrono::milliseconds limit, const std::function<void()>& sample) {
  g_loop.store(this);
  excel::SetEntryPoint(&ExcelLoop::Entry);
  m_start = m_lastDone = std::chrono::steady_clock::now();
  const auto deadline = m_start + limit;
  for (int i = 0; i < Cells(); ++i) Calculate(i);
  CalculationEnded();
  sample();
  std::vector<rtd::TopicId> refreshed;
  while (m_done < Cells() && std::chrono::steady_clock::now() < deadline) {
    if (!WaitNotified(std::chrono::milliseconds(100))) continue;
    refreshed.clear();
    // Only collects the ids; the cells are calculated after Refresh has returned, so no Connect
    // runs inside it.
    m_server->Refresh([&](const std::vector<rtd::DirtyTopic>& dirty) {
      for (const rtd::DirtyTopic& d : dirty) refreshed.push_back(d.topicId);
      return true;
    });
    for (rtd::TopicId topic : refreshed) {
      const auto it = m_cellOfTopic.find(topic);
      if (it != m_cellOfTopic.end()) Calculate(it->second);
    }
    CalculationEnded();
    sample();
  }
  g_loop.store(nullptr);
}

}  // namespace ombrel::bench
