#pragma once
// The host side of Excel's RTD mechanism: activation by ProgID, ServerStart
// with the host's own IRTDUpdateEvent, topics connected with one-element
// string arrays, refreshes read in Excel's 2 x N layout, and a message pump
// for the notifications that reach the host's main thread.
#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtd_server/com/com_guards.h"
#include "rtd_server/com/rtd_interfaces.h"
#include "test_support/rtd_client/update_event_sink.h"

namespace ombrel::rtd_client {

// A topic value as Excel reads it: numbers of every numeric type (dates
// included) as doubles, texts, booleans, errors, and the type of anything else.
struct NotFound {  // VT_ERROR DISP_E_PARAMNOTFOUND
  bool operator==(const NotFound&) const = default;
};
struct ErrorCode {  // any other VT_ERROR
  SCODE code;
  bool operator==(const ErrorCode&) const = default;
};
struct Unsupported {  // VT_EMPTY, VT_NULL, arrays, objects...
  VARTYPE type;
  bool operator==(const Unsupported&) const = default;
};
using RtdValue = std::variant<NotFound, double, std::wstring, bool, ErrorCode, Unsupported>;

struct RefreshedTopic {
  long topicId;
  RtdValue value;
  bool operator==(const RefreshedTopic&) const = default;
};

struct Connection {
  RtdValue value;
  bool newValues = false;
};

// A topic-string element: a string, or a non-string (a number) in its place.
using TopicElement = std::variant<std::wstring, long>;

class RtdClient {
 public:
  RtdClient();
  ~RtdClient();
  RtdClient(const RtdClient&) = delete;
  RtdClient& operator=(const RtdClient&) = delete;

  // CLSIDFromProgID and an in-process CoCreateInstance.
  HRESULT Activate(const wchar_t* progId = rtd::kTarvelloProgId);
  HRESULT Start(long* result);
  HRESULT Connect(long topicId, const std::vector<TopicElement>& strings, Connection* out);
  // Checks the layout (two dimensions, 2 x N, lower bounds 0, VARIANT
  // elements, TopicIDs as VT_I4); E_UNEXPECTED when it is wrong.
  HRESULT Refresh(std::vector<RefreshedTopic>* out);
  HRESULT Disconnect(long topicId);
  HRESULT Heartbeat(long* result);
  HRESULT Terminate();
  // Releases the server object.
  void Release();

  IRtdServer* Server() const { return m_server.get(); }
  UpdateEventSink& Events() const { return *m_events; }

  // Dispatches the thread's pending messages.
  static void PumpMessages();
  // Pumps until `done` or the time is up.
  static bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  rtd::ComPtr<IRtdServer> m_server;
  UpdateEventSink* m_events;
};

}  // namespace ombrel::rtd_client
