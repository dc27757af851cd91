#pragma once
// What Excel does with RTD servers, for the host. An xlfRtd(ProgID, server,
// topic...) activates the server by ProgID through COM in-process on first use
// and starts it with the host's IRTDUpdateEvent; a new topic list gets a new
// TopicID and ConnectData; the call answers the value Excel shows for the topic
// (#N/A until one arrived). UpdateNotify leads to RefreshData, the cells
// subscribed to the refreshed topics are marked for recalculation, and topics
// that no cell asked for in its last calculation are disconnected. Topics asked
// for outside a cell (from a macro) stay connected until Shutdown.
// Everything runs on Excel's main thread, the thread that made the object.
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "test_support/excel_host/call_log.h"
#include "test_support/excel_host/host_value.h"
#include "test_support/excel_host/step_timings.h"

namespace ombrel::rtd_client {
class RtdClient;
}

namespace ombrel::host {

// When a new topic is connected.
enum class ConnectOrder {
  InRtdCall,         // inside the xlfRtd call that first asks for it
  AfterCalculation,  // once the calculation pass has ended (xlfRtd answers #N/A until then)
};

struct RtdOptions {
  ConnectOrder order = ConnectOrder::InRtdCall;
  // A calculation pass that asked for a new topic lasts this much longer: the
  // host waits at its end, before it connects or disconnects topics (what a
  // large workbook's first pass does to the completions that come meanwhile).
  std::chrono::milliseconds stretchPass{0};
};

// One topic as the host holds it.
struct RtdTopic {
  long id = 0;
  WString progId;
  std::vector<WString> strings;
  Value value;                     // what xlfRtd answers for it
  bool connected = false;          // ConnectData succeeded
  bool heldByMacro = false;        // asked for outside a cell
  std::vector<std::string> cells;  // the cells whose last calculation asked for it
};

struct RtdAnswer {
  int code = xlretSuccess;
  Value value = Value::Err(xlerrNA);
};

class ExcelRtd {
 public:
  // `timings`, when given, adds up the time of the server's methods.
  ExcelRtd(RtdOptions options, CallLog& log, StepTimings* timings = nullptr);
  ~ExcelRtd();
  ExcelRtd(const ExcelRtd&) = delete;
  ExcelRtd& operator=(const ExcelRtd&) = delete;

  // xlfRtd(ProgID, server, topic...). `caller` is the cell being calculated
  // ("A1"), empty outside a cell.
  RtdAnswer Rtd(const std::vector<Value>& args, const std::string& caller);
  // After a calculation pass, for each cell it calculated: the cell now holds
  // the topics it asked for during the pass, and no others.
  void CellCalculated(const std::string& cell);
  // After a calculation pass: connects the topics that wait for it, then
  // disconnects the topics that no cell holds any more.
  void CalculationEnded();
  // Cells to recalculate: those whose topics were refreshed or got a value at
  // a late connection. Pumps the thread's messages for at most `wait` while
  // there are none.
  std::vector<std::string> TakeDirtyCells(std::chrono::milliseconds wait);
  // Cells that hold at least one topic, sorted.
  std::vector<std::string> WaitingCells() const;
  // Whether WaitingCells() has any.
  bool AnyCellWaiting() const;
  // ServerTerminate for every started server, then their release. Topics are
  // forgotten; a later xlfRtd starts a server again.
  void Shutdown();

  std::vector<RtdTopic> Topics() const;
  const RtdOptions& Options() const { return m_options; }

 private:
  struct Server;
  using TopicKey = std::pair<WString, std::vector<WString>>;  // lower-cased ProgID, topic strings
  struct TopicKeyHash {
    size_t operator()(const TopicKey& key) const;
  };
  struct Topic {
    RtdTopic info;
    const TopicKey* key = nullptr;  // in m_idOfKey
    Server* server = nullptr;
    bool failed = false;  // ConnectData failed; never tried again
    std::set<std::string> cells;
  };
  using TopicIds = std::vector<long>;  // a few, each once

  Server* StartedServer(const WString& progId);
  void Connect(Topic& topic, bool late);
  void ConnectWaitingTopics();
  void Refresh(Server& server);
  void Forget(std::map<long, Topic>::iterator topic);
  bool HoldsLiveTopic(const TopicIds& ids) const;  // one that ConnectData did not refuse

  RtdOptions m_options;
  CallLog& m_log;
  StepTimings* m_timings;
  bool m_comReady = false;
  std::map<WString, std::unique_ptr<Server>> m_servers;  // lower-cased ProgID
  std::set<WString> m_failedThisPass;                    // activations not retried before the pass ends
  std::map<long, Topic> m_topics;                        // by TopicID
  std::unordered_map<std::string, TopicIds> m_asked;     // cell -> topics asked for in the pass under way
  // Indexes of m_topics, so that no step scans every topic; they name topics
  // by TopicID, so that a large workbook's steps copy no topic strings:
  std::unordered_map<TopicKey, long, TopicKeyHash> m_idOfKey;
  std::map<std::string, TopicIds> m_held;  // cell -> the topics whose `cells` hold it (none empty)
  std::set<long> m_unconnected;            // after-calc order: not yet offered to ConnectData
  std::set<long> m_released;               // new, or lost a cell, since the last pass ended
  std::set<std::string> m_dirty;
  long m_nextTopicId = 0;
  bool m_newTopicInPass = false;
};

}  // namespace ombrel::host
