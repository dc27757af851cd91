#pragma once
// A small Excel for the scale benchmark, on the thread that calls it: cells
// that each call one stub with their own number, xlfRtd connecting a new
// topic at the RTD server's core inside the call (Excel's usual order), the
// server's UpdateNotify waking the loop, RefreshData, the recalculation of the
// refreshed topics' cells, and the disconnection of a topic whose cell took
// its value without asking for it again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "addin/shell/excel_api.h"
#include "common/wide_text.h"
#include "rtd_server/core/rtd_server_core.h"
#include "rtd_server/core/update_notifier.h"

namespace ombrel::bench {

class ExcelLoop final : public rtd::UpdateNotifier {
 public:
  // `call` calculates a cell: the stub with the cell's number as its argument.
  using StubCall = std::function<XLOPER12*(double)>;
  ExcelLoop(int cells, double firstNumber, StubCall call);
  ~ExcelLoop() override;

  // The server whose topics xlfRtd connects; before the first calculation.
  void SetServer(rtd::RtdServerCore* server) { m_server = server; }

  // Calculates every cell once, then runs the RTD loop until every cell shows
  // its value or `limit` has passed; `sample` runs after each pass.
  void Run(std::chrono::milliseconds limit, const std::function<void()>& sample);

  int Cells() const { return static_cast<int>(m_cells.size()); }
  int Done() const { return m_done; }
  int Wrong() const { return m_wrong; }  // cells whose value is not their number
  std::uint64_t Calculations() const { return m_calculations; }
  // From the first calculation to the last cell that got its value.
  std::chrono::duration<double> Wall() const { return m_lastDone - m_start; }

  void Notify() override;
  // The Excel12 entry point while a loop runs.
  static int OMBREL_STDCALL Entry(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result);

 private:
  struct Cell {
    rtd::TopicId topic = -1;
    bool done = false;
  };
  void Calculate(int cell);
  void CalculationEnded();
  int Rtd(int count, LPXLOPER12* opers, LPXLOPER12 result);
  bool WaitNotified(std::chrono::milliseconds wait);

  StubCall m_call;
  double m_firstNumber;
  rtd::RtdServerCore* m_server = nullptr;
  std::vector<Cell> m_cells;
  std::unordered_map<WString, rtd::TopicId> m_topicIds;
  std::unordered_map<rtd::TopicId, int> m_cellOfTopic;
  std::vector<rtd::TopicId> m_toDisconnect;
  rtd::TopicId m_nextTopicId = 1;
  int m_current = -1;
  bool m_askedRtd = false;
  int m_done = 0;
  int m_wrong = 0;
  std::uint64_t m_calculations = 0;
  std::chrono::steady_clock::time_point m_start, m_lastDone;

  std::mutex m_mutex;  // the notification
  std::condition_variable m_notified;
  bool m_pending = false;
};

}  // namespace ombrel::bench
