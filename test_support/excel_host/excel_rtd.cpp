/*
 * Answers RTD calls by starting COM servers, keeping one topic per combination of ProgID and topic
 * strings, and tracking which cells hold each topic. Within a calculation, Rtd notes what a cell
 * asks for, and CellCalculated then turns those notes into the cell's holdings. CalculationEnded
 * makes postponed connections and drops topics that nothing holds. Between calculations,
 * TakeDirtyCells pumps messages, refreshes the servers that sent a notification and returns the
 * cells to recalculate. Topics are owned by m_topics; the other tables refer to them by id, so an
 * id must leave those that look it up unchecked when its topic goes.
 */
#include "test_support/excel_host/excel_rtd.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>

#include "common/text_conversion.h"
#include "test_support/excel_host/topic_value.h"
#include "test_support/excel_host/value_format.h"
#include "test_support/rtd_client/class_registration_mirror.h"
#include "test_support/rtd_client/rtd_client.h"

namespace ombrel::host {

struct ExcelRtd::Server {
  WString progId;
  rtd_client::RtdClient client;
  // Notification count at the last refresh; a client count that differs from it means a refresh is
  // due.
  int notificationsSeen = 0;
};

namespace {

// Used for ProgIDs only. Topic strings keep their case, so "abc" and "ABC" under one server are
// two topics.
WString Folded(WStringView text) {
  WString out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return out;
}

std::string Hex(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(hr));
  return buffer;
}

std::string DescribeTopic(long id, const std::vector<WString>& strings) {
  std::string text = "topic " + std::to_string(id) + " {";
  for (size_t i = 0; i < strings.size(); ++i) text += (i ? "," : "") + FormatText(strings[i]);
  return text + "}";
}

// Accepts the forms of an omitted server argument. Any machine name, even this machine's own,
// makes Rtd answer #N/A.
bool LocalServer(const Value& server) {
  return server.kind == Kind::Missing || server.kind == Kind::Nil || (server.kind == Kind::Text && server.text.empty());
}

// Adds `id` to `ids` unless it is there.
void AddOnce(std::vector<long>& ids, long id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

size_t ExcelRtd::TopicKeyHash::operator()(const TopicKey& key) const {
  const std::hash<WString> hash;
  size_t h = hash(key.first);
  // Multiplying before mixing in the next string makes the order count, so {a, b} and {b, a}
  // normally hash differently.
  for (const WString& s : key.second) h = h * 1000003u ^ hash(s);
  return h;
}

ExcelRtd::ExcelRtd(RtdOptions options, CallLog& log, StepTimings* timings)
    : m_options(options), m_log(log), m_timings(timings) {}

// COM stays initialised on the thread: uninitialising it would unmap the
// servers' libraries while their own threads may still be winding down.
ExcelRtd::~ExcelRtd() { Shutdown(); }

// Expects the ProgID, the server and at least one topic string. Only too few arguments give a
// failing return code; other errors come back as a cell error value with xlretSuccess.
RtdAnswer ExcelRtd::Rtd(const std::vector<Value>& args, const std::string& caller) {
  if (args.size() < 3) return {xlretInvCount, Value::Err(xlerrValue)};
  const Value& progId = args[0];
  if (progId.kind != Kind::Text || progId.text.empty()) return {xlretSuccess, Value::Err(xlerrValue)};
  if (!LocalServer(args[1])) {
    m_log.AddEvent("RTD server refused", "only the local machine serves RTD here: " + FormatInline(args[1]));
    return {xlretSuccess, Value::Err(xlerrNA)};
  }
  std::vector<WString> strings;
  for (size_t i = 2; i < args.size(); ++i) {
    // Checked before any server is started, so a bad argument leaves no topic behind. A number is
    // not converted to text.
    if (args[i].kind != Kind::Text) return {xlretSuccess, Value::Err(xlerrValue)};
    strings.push_back(args[i].text);
  }
  Server* server = StartedServer(progId.text);
  if (server == nullptr) return {xlretSuccess, Value::Err(xlerrNA)};

  TopicKey key{Folded(progId.text), std::move(strings)};
  // An id is used up only by a new key. With m_nextTopicId at 7, a new key gets 7 and the counter
  // moves to 8; the same key again finds 7 and the counter stays at 8.
  const auto [known, inserted] = m_idOfKey.try_emplace(std::move(key), m_nextTopicId);
  if (inserted) ++m_nextTopicId;
  Topic& topic = m_topics[known->second];
  if (inserted) {
    topic.info.id = known->second;
    topic.info.progId = server->progId;
    topic.info.strings = known->first.second;
    topic.info.value = Value::Err(xlerrNA);
    // Points at the key stored inside m_idOfKey, so that Forget can find the entry again; it must
    // stay valid until then.
    topic.key = &known->first;
    topic.server = server;
    m_newTopicInPass = true;
    // Listed as a candidate for release from the start, so a topic that no cell ends up holding is
    // still dropped by CalculationEnded.
    m_released.insert(topic.info.id);
    if (m_options.order == ConnectOrder::AfterCalculation) m_unconnected.insert(topic.info.id);
  }
  if (caller.empty()) {
    // A call without a cell has nothing that could later stop asking, so this flag keeps
    // CalculationEnded from dropping the topic.
    topic.info.heldByMacro = true;
  } else {
    AddOnce(m_asked[caller], topic.info.id);
  }
  // Done before the return so that a value delivered by ConnectData is already this call's answer.
  // Otherwise the first answer is #N/A.
  if (inserted && m_options.order == ConnectOrder::InRtdCall) Connect(topic, false);
  return {xlretSuccess, topic.info.value};
}

// Returns null when the server cannot be started. The failure is remembered until
// CalculationEnded, so many cells naming the same broken server cause one attempt per pass.
ExcelRtd::Server* ExcelRtd::StartedServer(const WString& progId) {
  const WString key = Folded(progId);
  if (auto it = m_servers.find(key); it != m_servers.end()) return it->second.get();
  if (m_failedThisPass.count(key) != 0) return nullptr;
  if (!m_comReady) {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // RPC_E_CHANGED_MODE means COM is already initialised on this thread with another threading
    // model, which still allows COM calls.
    m_comReady = SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
    m_log.AddEvent("RTD CoInitializeEx", Hex(hr));
  }
  // Wine reads classes from HKLM only; Windows merges the per-user ones in.
  const HRESULT mirrored = rtd_client::MirrorUserClassRegistration(progId.c_str());
  auto server = std::make_unique<Server>();
  server->progId = progId;
  HRESULT hr = server->client.Activate(progId.c_str());
  m_log.AddEvent("RTD activate", WideToUtf8(progId) + ": " + Hex(hr) + " (per-user registration mirrored: " +
                                     Hex(mirrored) + ")");
  if (FAILED(hr)) {
    m_failedThisPass.insert(key);
    return nullptr;
  }
  long result = 0;
  hr = server->client.Start(&result);
  m_log.AddEvent("RTD ServerStart", WideToUtf8(progId) + ": " + Hex(hr) + ", result " + std::to_string(result));
  // ServerStart can succeed as a call and still report failure through a result of zero or less.
  // Such a server is released without ServerTerminate.
  if (FAILED(hr) || result <= 0) {
    server->client.Release();
    m_failedThisPass.insert(key);
    return nullptr;
  }
  server->notificationsSeen = server->client.Events().Notifications();
  return m_servers.emplace(key, std::move(server)).first->second.get();
}

// `late` means cells may already have calculated with the old value, so a changed one must mark
// them dirty. A failed topic is not tried again and no longer counts as waited for.
void ExcelRtd::Connect(Topic& topic, bool late) {
  const std::vector<rtd_client::TopicElement> elements(topic.info.strings.begin(), topic.info.strings.end());
  rtd_client::Connection connection;
  HRESULT hr;
  {
    const TimedStep step(m_timings, "RTD ConnectData");
    hr = topic.server->client.Connect(topic.info.id, elements, &connection);
  }
  std::string detail = DescribeTopic(topic.info.id, topic.info.strings) + ": " + Hex(hr);
  if (FAILED(hr)) {
    topic.failed = true;
    m_log.AddEvent("RTD ConnectData", detail);
    return;
  }
  topic.info.connected = true;
  if (connection.newValues) {
    Value value = ExcelValueOfTopic(connection.value);
    detail += " -> " + FormatInline(value);
    // Compared before the move below overwrites the old value. A topic at #N/A that receives 5
    // dirties its cells; one that receives #N/A again does not.
    if (late && value != topic.info.value) m_dirty.insert(topic.cells.begin(), topic.cells.end());
    topic.info.value = std::move(value);
  } else {
    detail += ", no new value";
  }
  m_log.AddEvent("RTD ConnectData", detail);
}

void ExcelRtd::ConnectWaitingTopics() {
  const std::set<long> waiting = std::move(m_unconnected);
  m_unconnected.clear();
  for (long id : waiting) {
    auto it = m_topics.find(id);
    if (it != m_topics.end() && !it->second.info.connected && !it->second.failed) Connect(it->second, true);
  }
}

// Compares what the cell asked for in this calculation with what it held before. If it held {1, 2}
// and asked for {2, 3}, it leaves topic 1, joins topic 3 and then holds {2, 3}. Must run after the
// cell's Rtd calls and before CalculationEnded.
void ExcelRtd::CellCalculated(const std::string& cell) {
  // Taking the entry out lets the next calculation start with no requests. A cell that asked for
  // nothing gets the empty list and so lets go of everything.
  auto askedNode = m_asked.extract(cell);
  const TopicIds none;
  const TopicIds& asked = askedNode.empty() ? none : askedNode.mapped();
  auto held = m_held.find(cell);
  if (held != m_held.end()) {
    for (long id : held->second) {
      if (std::find(asked.begin(), asked.end(), id) != asked.end()) continue;  // still held
      auto it = m_topics.find(id);
      if (it == m_topics.end()) continue;
      it->second.cells.erase(cell);
      // Only a candidate: another cell may still take the topic up in this pass, so
      // CalculationEnded decides.
      if (it->second.cells.empty()) m_released.insert(id);
    }
  }
  TopicIds now;
  for (long id : asked) {
    auto it = m_topics.find(id);
    if (it == m_topics.end()) continue;
    it->second.cells.insert(cell);
    now.push_back(id);
  }
  if (now.empty()) {
    if (held != m_held.end()) m_held.erase(held);
  } else if (held != m_held.end()) {
    held->second = std::move(now);
  } else {
    m_held.emplace(cell, std::move(now));
  }
}

void ExcelRtd::Forget(std::map<long, Topic>::iterator topic) {
  const long id = topic->first;
  for (const std::string& cell : topic->second.cells) {
    auto held = m_held.find(cell);
    if (held == m_held.end()) continue;
    held->second.erase(std::remove(held->second.begin(), held->second.end(), id), held->second.end());
    if (held->second.empty()) m_held.erase(held);
  }
  // Erased through an iterator because the key passed to find lives inside the element being
  // erased. The topic itself goes last, since its key pointer is needed here.
  m_idOfKey.erase(m_idOfKey.find(*topic->second.key));
  m_unconnected.erase(id);
  m_topics.erase(topic);
}

void ExcelRtd::CalculationEnded() {
  m_failedThisPass.clear();
  if (m_newTopicInPass && m_options.stretchPass.count() > 0) Sleep(static_cast<DWORD>(m_options.stretchPass.count()));
  m_newTopicInPass = false;
  // Runs before the releases, so a new topic that no cell kept is connected and then disconnected
  // in the same call.
  if (m_options.order == ConnectOrder::AfterCalculation) ConnectWaitingTopics();
  // Only a topic that is new or lost a cell since the last pass can be held
  // by no cell now.
  const std::set<long> released = std::move(m_released);
  m_released.clear();
  for (long id : released) {
    auto it = m_topics.find(id);
    if (it == m_topics.end()) continue;
    Topic& topic = it->second;
    if (!topic.cells.empty() || topic.info.heldByMacro) continue;
    // A topic whose ConnectData failed has nothing to disconnect and is simply forgotten; asking
    // for it later creates a new topic with a new id.
    if (topic.info.connected) {
      HRESULT hr;
      {
        const TimedStep step(m_timings, "RTD DisconnectData");
        hr = topic.server->client.Disconnect(topic.info.id);
      }
      m_log.AddEvent("RTD DisconnectData", DescribeTopic(topic.info.id, topic.info.strings) + ": " + Hex(hr));
    }
    Forget(it);
  }
}

// Waits up to `wait` only when no cell is dirty yet; otherwise it just handles the messages
// already queued.
std::vector<std::string> ExcelRtd::TakeDirtyCells(std::chrono::milliseconds wait) {
  // Catches topics created since the last CalculationEnded. It comes before the m_dirty test
  // because a connection may deliver a value.
  if (m_options.order == ConnectOrder::AfterCalculation) ConnectWaitingTopics();
  const auto notified = [this] {
    for (const auto& [key, server] : m_servers) {
      if (server->client.Events().Notifications() != server->notificationsSeen) return true;
    }
    return false;
  };
  if (m_dirty.empty()) {
    const TimedStep step(m_timings, "RTD waiting for UpdateNotify");
    rtd_client::RtdClient::PumpUntil(notified, wait);
  } else {
    const TimedStep step(m_timings, "RTD pumping messages");
    rtd_client::RtdClient::PumpMessages();
  }
  for (auto& [key, server] : m_servers) {
    const int notifications = server->client.Events().Notifications();
    if (notifications == server->notificationsSeen) continue;
    m_log.AddEvent("RTD UpdateNotify", WideToUtf8(server->progId) + ": " +
                                           std::to_string(notifications - server->notificationsSeen) + " since the last refresh");
    // Stored before the refresh, using the count read above, so a notification arriving during
    // RefreshData still triggers another refresh next time.
    server->notificationsSeen = notifications;
    Refresh(*server);
  }
  std::vector<std::string> dirty(m_dirty.begin(), m_dirty.end());
  m_dirty.clear();
  return dirty;
}

void ExcelRtd::Refresh(Server& server) {
  std::vector<rtd_client::RefreshedTopic> refreshed;
  HRESULT hr;
  {
    const TimedStep step(m_timings, "RTD RefreshData");
    hr = server.client.Refresh(&refreshed);
  }
  std::string detail = WideToUtf8(server.progId) + ": " + Hex(hr);
  for (const rtd_client::RefreshedTopic& r : refreshed) {
    const Value value = ExcelValueOfTopic(r.value);
    detail += ", " + std::to_string(r.topicId) + " = " + FormatInline(value);
    const auto it = m_topics.find(r.topicId);
    // The server may still report a topic that has been forgotten; it is logged but changes
    // nothing.
    if (it == m_topics.end()) continue;
    Topic& topic = it->second;
    if (topic.server != &server) continue;
    topic.info.value = value;
    // Unlike a late connection, a refresh dirties the cells even when the value is unchanged.
    m_dirty.insert(topic.cells.begin(), topic.cells.end());
  }
  m_log.AddEvent("RTD RefreshData", detail);
}

std::vector<std::string> ExcelRtd::WaitingCells() const {
  std::vector<std::string> cells;
  for (const auto& [cell, keys] : m_held) {
    if (HoldsLiveTopic(keys)) cells.push_back(cell);
  }
  return cells;
}

bool ExcelRtd::AnyCellWaiting() const {
  for (const auto& [cell, keys] : m_held) {
    if (HoldsLiveTopic(keys)) return true;
  }
  return false;
}

// A topic counts as live until its connection fails, even after it has delivered a value. The
// lookup throws for an unknown id, so Forget must also clean m_held.
bool ExcelRtd::HoldsLiveTopic(const TopicIds& ids) const {
  for (long id : ids) {
    if (!m_topics.at(id).failed) return true;
  }
  return false;
}

// Terminates each server before releasing it and sends no DisconnectData. Repeating it is
// harmless, as the tables are then empty; topic ids keep counting up.
void ExcelRtd::Shutdown() {
  for (auto& [key, server] : m_servers) {
    const HRESULT hr = server->client.Terminate();
    m_log.AddEvent("RTD ServerTerminate", WideToUtf8(server->progId) + ": " + Hex(hr));
    server->client.Release();
    m_log.AddEvent("RTD release", WideToUtf8(server->progId));
  }
  m_servers.clear();
  m_topics.clear();
  m_asked.clear();
  m_idOfKey.clear();
  m_held.clear();
  m_unconnected.clear();
  m_released.clear();
  m_dirty.clear();
  m_failedThisPass.clear();
}

std::vector<RtdTopic> ExcelRtd::Topics() const {
  std::vector<RtdTopic> topics;
  for (const auto& [id, topic] : m_topics) {
    RtdTopic info = topic.info;
    info.cells.assign(topic.cells.begin(), topic.cells.end());
    topics.push_back(std::move(info));
  }
  return topics;  // by TopicID
}

}  // namespace ombrel::host
