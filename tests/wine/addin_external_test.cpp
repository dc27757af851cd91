// External functions through the whole road, with the real add-in in our host
// and the test worker program started from runtime.json: definitions become
// registered stubs, a cell's call goes through the broker to a worker, whose
// result reaches the RTD server, the add-in's cache and the cell.
#include <windows.h>
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2  // the counters from kernel32
#endif
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/rtd_endpoints.h"
#include "common/text_conversion.h"
#include "test_support/excel_host/host_paths.h"
#include "test_support/rtd_client/rtd_ports.h"
#include "tests/rtd_server/shared/protocol_client.h"
#include "tests/wine/addin_session.h"
#include "tests/wine/worker_processes.h"
#include "zmq.hpp"

namespace ombrel::wine_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::Value;
using host::Workbook;

// The quotes keep a path with spaces together as one argument on a command line.
std::string Quote(const fs::path& path) { return "\"" + path.string() + "\""; }

std::string Escaped(std::string text) {
  // Stepping by two passes the inserted backslash and the character it escapes; a step of one
  // would find that character again and never end. In C:\w the match at 2 gives C:\\w, and the
  // search resumes at 4, the w.
  for (size_t at = 0; (at = text.find_first_of("\\\"", at)) != std::string::npos; at += 2) text.insert(at, "\\");
  return text;
}

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // add-in can read it.
  std::ofstream(file, std::ios::binary) << text;
}

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The functions the test worker serves, as a definition file names them.
const char* const kDefinitions = R"({"functions": [
  {"execution_type": "external", "config_name": "ext.Add", "process_name": "cpp", "description": "Sum",
   "category": "Worker", "parameters": [{"name": "a"}, {"name": "b"}]},
  {"execution_type": "external", "config_name": "ext.Echo", "process_name": "cpp", "parameters": [{"name": "value"}]},
  {"execution_type": "external", "config_name": "ext.Slow", "process_name": "cpp",
   "parameters": [{"name": "ms"}, {"name": "value"}]},
  {"execution_type": "external", "config_name": "ext.WorkerName", "process_name": "cpp",
   "parameters": [{"name": "p1"}, {"name": "p2"}, {"name": "p3"}, {"name": "p4"}, {"name": "p5"},
                  {"name": "p6"}, {"name": "p7"}, {"name": "p8"}, {"name": "p9"}, {"name": "p10"}]},
  {"execution_type": "external", "config_name": "ext.Exit", "process_name": "cpp", "parameters": [{"name": "code"}]},
  {"execution_type": "sync", "config_name": "not.External"},
  {"execution_type": "external", "config_name": "ext.Fill", "process_name": "cpp",
   "parameters": [{"name": "rows"}, {"name": "columns"}, {"name": "value"}]}
]})";

// How many requests of each topic a worker run with --verbose took, from its log.
std::map<std::string, int> RequestsPerTopic(const fs::path& log, const std::string& function) {
  std::map<std::string, int> counts;
  std::istringstream lines(Read(log));
  const std::string mark = "request " + function + " ";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const size_t start = at + mark.size();
    ++counts[line.substr(start, line.find(' ', start) - start)];
  }
  return counts;
}

// Whether the broker's fixed endpoints can be bound: nothing holds them.
bool BrokerEndpointsFree() {
  // Declared before the sockets, so it is destroyed after them. Its destructor waits for their
  // closing, which releases the endpoints again before the caller goes on.
  zmq::context_t context;
  for (const char* endpoint : {"tcp://127.0.0.1:55557", "tcp://127.0.0.1:55558"}) {
    zmq::socket_t socket(context, zmq::socket_type::router);
    socket.set(zmq::sockopt::linger, 0);
    try {
      socket.bind(endpoint);
    } catch (const zmq::error_t&) {
      return false;
    }
  }
  return true;
}

// A bare TCP connection to the broker's backend that closes again, as a port
// probe makes; false when it was not made.
bool ProbeBackend() {
  zmq::context_t context;
  zmq::socket_t probe(context, zmq::socket_type::stream);  // raw TCP: no handshake of its own
  probe.set(zmq::sockopt::linger, 0);
  probe.set(zmq::sockopt::rcvtimeo, 10000);
  probe.connect("tcp://127.0.0.1:55558");
  zmq::message_t id;
  zmq::message_t notice;  // the empty message that says the connection is up
  return probe.recv(id).has_value() && probe.recv(notice).has_value();
}

// This process's working set and committed private memory, in MB: the host,
// with the add-in and the RTD server in it.
struct ProcessMemory {
  double workingMb = 0;
  double privateMb = 0;
};
ProcessMemory MemoryNow() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return {};
  return {counters.WorkingSetSize / 1048576.0, counters.PagefileUsage / 1048576.0};
}

// A peer's "C" commands for `count` topics that no cell has, from number
// `first` on, a few hundred in flight; the number answered "OK".
size_t CompleteUnconnectedTopics(size_t first, size_t count, const std::string& value) {
  zmq::context_t context;
  zmq::socket_t peer(context, zmq::socket_type::dealer);
  peer.set(zmq::sockopt::linger, 0);
  peer.set(zmq::sockopt::rcvtimeo, 20000);
  peer.connect(kRtdCommandEndpoint);
  size_t sent = 0, answered = 0, ok = 0;
  zmq::message_t status, message;
  while (answered < count) {
    for (; sent < count && sent - answered < 256; ++sent) {
      const std::string topic = "00000000:Flood#" + std::to_string(first + sent);
      peer.send(zmq::str_buffer("C"), zmq::send_flags::sndmore);
      peer.send(zmq::buffer(topic), zmq::send_flags::sndmore);
      peer.send(zmq::buffer(value));
    }
    if (!peer.recv(status) || !status.more() || !peer.recv(message)) break;
    ++answered;
    if (status.to_string_view() == "OK") ++ok;
  }
  return ok;
}

// The add-in in our host with RTD, its xrpc folder prepared with the
// definitions and a runtime.json that starts `workers` copies of the worker.
class AddinExternal : public ::testing::TestWithParam<host::ConnectOrder> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rtd_client::WaitUntilRtdEndpointsFree(20s));
    host::HostOptions options;
    options.rtd = host::RtdOptions{GetParam(), StretchPass()};
    s = std::make_unique<AddinSession>(options);
    Write(Xrpc() / "worker_functions.json", kDefinitions);
  }
  void TearDown() override {
    if (s->host.Loaded()) s->CloseAndUnload();
    s.reset();
    for (DWORD pid : m_ownWorkers) Terminate(pid);
  }

  virtual std::chrono::milliseconds StretchPass() const { return 0ms; }
  fs::path Xrpc() const { return s->copy.LogFolder() / "xrpc"; }
  static fs::path WorkerProgram() { return host::CommandLinePath(Utf8ToWide(OMBREL_TEST_WORKER)); }
  std::string WorkerCommand(const std::string& extra) const {
    return Quote(WorkerProgram()) + " --name w{pid} --time-limit 300 " + extra;
  }
  void WriteRuntime(int workers, const std::string& extra = "") {
    Write(Xrpc() / "runtime.json", R"({"runtime": {"command": ")" + Escaped(WorkerCommand(extra)) +
                                       R"(", "spawn_count": )" + std::to_string(workers) +
                                       R"(, "process_name": "cpp"}})");
  }
  // A worker the test starts itself.
  void StartOwnWorker(const std::string& extra = "") {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::string line = WorkerCommand(extra);
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    m_ownWorkers.push_back(info.dwProcessId);
  }

  // Calculates the book once, then runs Excel's RTD loop until no cell waits.
  void Calculate(Workbook& book, std::chrono::milliseconds limit = 120s) {
    s->host.Recalculate(book);
    const auto run = s->host.RunRtd(book, limit);
    ASSERT_TRUE(run.settled) << "cells still waiting: " << ::testing::PrintToString(run.waiting);
  }
  const Value& ValueOf(Workbook& book, const char* cell) { return book.Find(cell)->value; }
  // Opens with one worker from runtime.json, which is connected once it answered.
  void OpenWithOneConnectedWorker(DWORD& pid, const std::string& extra = "") {
    WriteRuntime(1, extra);
    s->LoadAndOpen();
    const std::vector<DWORD> workers = StartedWorkers(s->Messages());
    ASSERT_EQ(workers.size(), 1u);
    pid = workers[0];
    Workbook warm = Workbook::Parse("A1: =ext.Add(5, 5)\n");
    Calculate(warm);
    ASSERT_EQ(ValueOf(warm, "A1"), Value::Num(10));
  }
  // Opens with no worker of the add-in's own (none it could start again) and
  // one that the test starts, connected once it answered.
  void OpenWithOwnWorker(const std::string& extra = "") {
    WriteRuntime(0);
    s->LoadAndOpen();
    StartOwnWorker(extra);
    Workbook warm = Workbook::Parse("A1: =ext.Add(5, 5)\n");
    Calculate(warm);
    ASSERT_EQ(ValueOf(warm, "A1"), Value::Num(10));
  }
  // Calculates the book once and waits until the worker has the request.
  void HandToTheWorker(Workbook& book) {
    s->host.Recalculate(book);
    std::this_thread::sleep_for(1s);
  }
  bool Logged(const std::string& message, std::chrono::milliseconds within) {
    for (const auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
      if (CountMessages(s->Messages(), message) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return CountMessages(s->Messages(), message) > 0;
  }

  std::unique_ptr<AddinSession> s;
  std::vector<DWORD> m_ownWorkers;
};

TEST_P(AddinExternal, AddGoesThroughTheWholeRoad) {
  WriteRuntime(2);
  s->LoadAndOpen();
  EXPECT_EQ(StartedWorkers(s->Messages()).size(), 2u);
  Workbook book = Workbook::Parse("A1: =ext.Add(1, 2)\n");
  Calculate(book);
  EXPECT_EQ(*book.Find("A1")->first, Value::Err(xlerrNA));  // the placeholder
  EXPECT_EQ(ValueOf(book, "A1"), Value::Num(3));
  s->CloseAndUnload();
  s->ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(Orders, AddinExternal,
                         ::testing::Values(host::ConnectOrder::InRtdCall, host::ConnectOrder::AfterCalculation));

// A peer's "C" for topics whose calls wait (their worker holds them), with
// values the cache cannot read: each such cell shows #VALUE!, the listener
// goes on, and a good value and a worker's result that come afterwards still
// arrive.
TEST_P(AddinExternal, TheListenerSurvivesBadBroadcasts) {
  const std::vector<std::string> bad = {"i:abc", "i:3000000000", "m:-1,2", "m:20000,20000", "m:0,3\n1\n2\n3"};
  WriteRuntime(1);
  s->LoadAndOpen();
  std::string cells;
  for (size_t i = 0; i <= bad.size(); ++i) {
    cells += "B" + std::to_string(i + 1) + ": =ext.Slow(600000, " + std::to_string(i) + ")\n";
  }
  cells += "C1: =ext.Slow(3000, \"late\")\n";
  Workbook book = Workbook::Parse(cells);
  s->host.Recalculate(book);

  // The add-in's subscriber connected before the server was there and joins
  // at its next attempt; broadcasts before that are not for it. Each value is
  // sent until the cache's log shows it stored. The host reads Excel's
  // notifications only in its RTD loop, which starts after that.
  rtd::testing::ProtocolClient peer(kRtdCommandEndpoint, RtdBroadcastEndpoint());
  const auto complete = [&](const std::string& cell, const std::string& value, const std::string& shown) {
    const std::string topic = WideToUtf8(TopicOfCell(*s, cell));
    ASSERT_FALSE(topic.empty()) << cell;
    const std::string line = "[RTDCache] Cached topic: " + topic + " (complete=true, value='" + shown + "')";
    bool cached = false;
    for (int attempt = 0; attempt < 100 && !cached; ++attempt) {
      const auto reply = peer.Send({"C", topic, value});
      ASSERT_EQ(reply.status, "OK") << cell << ": " << reply.message;
      cached = Logged(line, 300ms);
    }
    EXPECT_TRUE(cached) << line;
  };
  for (size_t i = 0; i < bad.size(); ++i) complete("B" + std::to_string(i + 1), bad[i], "#VALUE!");
  const std::string good = "B" + std::to_string(bad.size() + 1);
  complete(good, "d:2.5", "2.500000");

  // (A cell recalculated before its result's broadcast came shows the
  // server's text of it until the broadcast marks it once more.)
  const auto done = [&] {
    for (const host::Cell& cell : book.Cells()) {
      if (cell.value == Value::Err(xlerrNA)) return false;
    }
    return ValueOf(book, "C1") == Text(L"late");
  };
  s->host.RunRtd(book, 60s, done);
  for (size_t i = 0; i < bad.size(); ++i) {
    const std::string cell = "B" + std::to_string(i + 1);
    EXPECT_EQ(ValueOf(book, cell.c_str()), Value::Err(xlerrValue))
        << bad[i] << ": " << host::FormatInline(ValueOf(book, cell.c_str()));
  }
  EXPECT_EQ(ValueOf(book, good.c_str()), Value::Num(2.5));
  EXPECT_EQ(ValueOf(book, "C1"), Text(L"late"));
  EXPECT_EQ(CountMessages(s->Messages(), "[RTDCache] SUB listener thread STOPPED (m_stopRequested=false)"), 0u);
}

// A first calculation pass longer than every retry window: the add-in's
// client gives a "D" up after 5 s, these workers a "C" after 1 s. Results
// that come before their topic is connected still reach their cells.
class AddinExternalLongPass : public AddinExternal {
 protected:
  std::chrono::milliseconds StretchPass() const override { return 7s; }
};

TEST_P(AddinExternalLongPass, EveryResultReachesItsCell) {
  WriteRuntime(2, "--retry-ms 1000");
  s->LoadAndOpen();
  Workbook book = Workbook::Parse(
      "A1: =TestNoYield()\n"
      "A2: =TestSleepCalc(21)\n"
      "A3: =ombrel.VersionAsync()\n"
      "B1: =ext.Add(1, 2)\n"
      "B2: =ext.Add(2, 3)\n"
      "B3: =ext.Add(10, 20)\n");
  Calculate(book, 60s);
  const std::map<std::string, Value> expected = {
      {"A1", Value::Str(L"Immediate result")}, {"A2", Value::Num(42)}, {"A3", Value::Str(L"0.9.10")},
      {"B1", Value::Num(3)},                    {"B2", Value::Num(5)},  {"B3", Value::Num(30)},
  };
  for (const auto& [cell, value] : expected) {
    EXPECT_EQ(ValueOf(book, cell.c_str()), value) << cell << ": " << host::FormatInline(ValueOf(book, cell.c_str()));
  }
  s->CloseAndUnload();
  s->ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(Orders, AddinExternalLongPass,
                         ::testing::Values(host::ConnectOrder::InRtdCall, host::ConnectOrder::AfterCalculation));

// The rest with Excel's usual order.
class AddinExternalRoad : public AddinExternal {};
INSTANTIATE_TEST_SUITE_P(InRtdCall, AddinExternalRoad, ::testing::Values(host::ConnectOrder::InRtdCall));

TEST_P(AddinExternalRoad, DefinitionsBecomeRegisteredStubs) {
  // No worker is started, so the call at the end can get no answer and has to stay at its
  // placeholder.
  WriteRuntime(0);
  s->LoadAndOpen();
  const auto add = s->host.FindRegistration(L"ext.Add");
  ASSERT_TRUE(add.has_value());
  // Stubs are numbered in the order of the definitions: ext.Add is the first, and ext.WorkerName,
  // the fourth, gets 004 below.
  EXPECT_EQ(add->procedure, L"STUB_EXT_001");
  // One Q for the result and eight for the arguments, although ext.Add names only two: each stub
  // has the same fixed signature. A thread-safe function would carry a $ as well.
  EXPECT_EQ(add->typeText, L"QQQQQQQQQ");
  EXPECT_FALSE(add->type.threadSafe);
  EXPECT_EQ(add->argumentText, L"a,b");
  EXPECT_EQ(add->category, L"Worker");
  EXPECT_EQ(add->functionHelp, L"Sum");
  EXPECT_NE(add->address, nullptr);
  const auto name = s->host.FindRegistration(L"ext.WorkerName");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->procedure, L"STUB_EXT_004");
  // Ten parameters are defined, but the stub takes eight, so p9 and p10 are dropped.
  EXPECT_EQ(name->argumentText, L"p1,p2,p3,p4,p5,p6,p7,p8");
  // The definition gives no category, so this is the default.
  EXPECT_EQ(name->category, L"External Functions");
  EXPECT_FALSE(s->host.FindRegistration(L"not.External").has_value());
  EXPECT_EQ(FindInOrder(s->Messages(), {"Loading external functions from xrpc directory: " + Xrpc().string(),
                                        "Registered external function: ext.Add", "hasExternalFunctions = true"}),
            "");
  // Without a worker the call waits; nothing is wrong with the cell.
  EXPECT_EQ(s->host.CallFunction(L"ext.Add", {Value::Num(1), Value::Num(2)}), Value::Err(xlerrNA));
}

TEST_P(AddinExternalRoad, RequestsTakeTurnsBetweenTheTwoWorkers) {
  WriteRuntime(2);
  s->LoadAndOpen();
  // Both workers must be connected before the turns show: wait until two names answered.
  std::set<std::string> names;
  // The round number makes each round's calls new ones, and the extra 2 sets the second call apart
  // from the first, so no earlier answer can serve for them. Forty rounds bound the wait if one
  // worker never connects.
  for (int round = 0; round < 40 && names.size() < 2; ++round) {
    Workbook probe = Workbook::Parse("A1: =ext.WorkerName(\"probe\", " + std::to_string(round) +
                                     ")\nA2: =ext.WorkerName(\"probe\", " + std::to_string(round) + ", 2)\n");
    Calculate(probe);
    names.insert(host::FormatInline(ValueOf(probe, "A1")));
    names.insert(host::FormatInline(ValueOf(probe, "A2")));
  }
  ASSERT_EQ(names.size(), 2u);
  std::string text;
  for (int i = 1; i <= 6; ++i) text += "A" + std::to_string(i) + ": =ext.WorkerName(" + std::to_string(i) + ")\n";
  Workbook book = Workbook::Parse(text);
  Calculate(book);
  // Which worker gets the first request is not fixed, so the pattern is checked against A1 and A2:
  // odd cells match A1 and even ones A2.
  const Value first = ValueOf(book, "A1"), second = ValueOf(book, "A2");
  EXPECT_NE(first, second);
  for (const char* cell : {"A3", "A5"}) EXPECT_EQ(ValueOf(book, cell), first) << cell;
  for (const char* cell : {"A4", "A6"}) EXPECT_EQ(ValueOf(book, cell), second) << cell;
}

TEST_P(AddinExternalRoad, OneBulkResultCompletesSeveralCells) {
  const fs::path log = s->copy.LogFolder() / "worker.log";
  // The log path is quoted here for the command line and escaped once more for JSON by
  // WriteRuntime.
  WriteRuntime(1, "--gather-ms 500 --verbose --log " + Quote(log));
  s->LoadAndOpen();
  Workbook book = Workbook::Parse("A1: =ext.Add(1, 1)\nA2: =ext.Add(2, 2)\nA3: =ext.Add(3, 3)\nA4: =ext.Add(4, 4)\n");
  Calculate(book);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(ValueOf(book, ("A" + std::to_string(i)).c_str()), Value::Num(2 * i));
  s->CloseAndUnload();
  // The cell values would be the same with four separate results; only the worker's log shows that
  // they travelled together.
  EXPECT_NE(Read(log).find("results in one bulk command"), std::string::npos) << Read(log);
}

TEST_P(AddinExternalRoad, ValuesOfEveryKindComeBackExactly) {
  WriteRuntime(1);
  s->LoadAndOpen();
  // Chosen for what a conversion on the way could lose: small fractions and 17-digit numbers,
  // 2147483648 as one past the largest 32-bit integer, and characters that take two UTF-16 units.
  // In array literals a comma separates columns and a semicolon rows, and Array takes its values
  // row by row.
  const std::vector<std::pair<std::string, Value>> cases = {
      {"1e-7", Value::Num(1e-7)},
      {"0.1234567", Value::Num(0.1234567)},
      {"2147483648", Value::Num(2147483648.0)},
      {"-2147483648", Value::Num(-2147483648.0)},
      {"1e308", Value::Num(1e308)},
      {"0.30000000000000004", Value::Num(0.30000000000000004)},
      {"\"π and 𝄞 and 😀\"", Value::Str(L"π and 𝄞 and 😀")},
      {"\"\"", Value::Str(L"")},
      {"TRUE", Value::Boolean(true)},
      {"FALSE", Value::Boolean(false)},
      {"#DIV/0!", Value::Err(xlerrDiv0)},
      {"#N/A", Value::Err(xlerrNA)},
      {"#NAME?", Value::Err(xlerrName)},
      {"{1,\"a\";TRUE,2.5}",
       Value::Array(2, 2, {Value::Num(1), Value::Str(L"a"), Value::Boolean(true), Value::Num(2.5)})},
      {"{1e-7,#REF!,\"𝄞\"}", Value::Array(1, 3, {Value::Num(1e-7), Value::Err(xlerrRef), Value::Str(L"𝄞")})},
  };
  std::string text;
  for (size_t i = 0; i < cases.size(); ++i) text += "A" + std::to_string(i + 1) + ": =ext.Echo(" + cases[i].first + ")\n";
  Workbook book = Workbook::Parse(text);
  Calculate(book);
  // For #N/A the placeholder looks just like the answer; that Calculate saw no cell waiting is
  // what tells them apart.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ValueOf(book, ("A" + std::to_string(i + 1)).c_str()), cases[i].second) << cases[i].first;
  }
}

// A call that returns a million rows and the unrelated calls whose results
// go with it in one batch all reach their cells; a result larger than a
// command to the RTD server carries shows #VALUE! and takes nothing with it.
TEST_P(AddinExternalRoad, AMillionRowsAndTheOtherResultsOfTheirBatchReachTheirCells) {
  WriteRuntime(1, "--gather-ms 3000");
  s->LoadAndOpen();
  const std::string cell(700, 'o');  // 100,000 of them are more than a command carries
  Workbook book = Workbook::Parse("A1: =ext.Fill(1000000, 1)\nA2: =ext.Add(1, 2)\nA3: =ext.Fill(100000, 1, \"" +
                                  cell + "\")\nA4: =ext.Echo(\"unrelated\")\n");
  const auto started = std::chrono::steady_clock::now();
  Calculate(book, 300s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("[ measured ] 1,000,000 rows with three other cells: %lld ms from the calculation to the last value\n",
              static_cast<long long>(took.count()));
  std::vector<Value> rows;
  rows.reserve(1000000);
  for (int k = 1; k <= 1000000; ++k) rows.push_back(Value::Num(k));
  EXPECT_TRUE(ValueOf(book, "A1") == Value::Array(1000000, 1, std::move(rows)))
      << host::FormatInline(ValueOf(book, "A1")).substr(0, 200);
  EXPECT_EQ(ValueOf(book, "A2"), Value::Num(3));
  EXPECT_EQ(ValueOf(book, "A3"), Value::Err(xlerrValue));
  EXPECT_EQ(ValueOf(book, "A4"), Value::Str(L"unrelated"));
}

// The only worker is killed and none comes back: the call, sent again, waits
// at the broker for the broker's whole wait, then shows its error once; the
// next calculation sends it again, and a worker started by then computes it.
TEST_P(AddinExternalRoad, AKilledWorkersCellShowsTheErrorOnceNoWorkerCameWithinTheWaitAndALaterCalculationSucceeds) {
  ASSERT_NO_FATAL_FAILURE(OpenWithOwnWorker());
  Workbook book = Workbook::Parse("A1: =ext.Slow(4000, 7)\nA2: =ext.Add(1, 2)\n");
  HandToTheWorker(book);
  ASSERT_TRUE(Terminate(m_ownWorkers.back()));
  auto run = s->host.RunRtd(book, 120s);
  ASSERT_TRUE(run.settled);
  EXPECT_EQ(ValueOf(book, "A1"), Value::Err(xlerrValue));
  EXPECT_EQ(ValueOf(book, "A2"), Value::Num(3));  // answered before the worker went
  EXPECT_EQ(FindInOrder(s->Messages(), {"A worker left the broker's backend; 0 worker(s) left",
                                        "[ExternalRPC] 1 call(s) in flight sent again, to wait at the broker for a worker",
                                        "1 request(s) found no worker at the broker's backend within 30 s",
                                        "[ExternalRPC] Call of ext.Slow not sent: no worker connected to the broker "
                                        "within 30 s"}),
            "");

  StartOwnWorker();
  Calculate(book);
  EXPECT_EQ(ValueOf(book, "A1"), Value::Num(7));
  EXPECT_EQ(ValueOf(book, "A2"), Value::Num(3));
}

// A call that ends the worker it reaches ends one of two workers, is sent
// again to the other, ends it too, and is not sent a third time: its cell
// shows #VALUE! and the log names it. The other cells keep their values, and a
// worker started again serves.
TEST_P(AddinExternalRoad, ACallThatEndsItsWorkersShowsTheErrorAfterTheSecondAndOtherCellsStayRight) {
  WriteRuntime(2);
  s->LoadAndOpen();
  const std::vector<DWORD> workers = StartedWorkers(s->Messages());
  ASSERT_EQ(workers.size(), 2u);
  ASSERT_TRUE(Logged("A worker joined the broker's backend; 2 worker(s)", 60s));
  Workbook others = Workbook::Parse("B1: =ext.Add(1, 2)\nB2: =ext.Echo(\"kept\")\n");
  Calculate(others);
  ASSERT_EQ(ValueOf(others, "B1"), Value::Num(3));

  Workbook poison = Workbook::Parse("A1: =ext.Exit(3)\n");
  Calculate(poison);
  EXPECT_EQ(ValueOf(poison, "A1"), Value::Err(xlerrValue));
  for (DWORD pid : workers) EXPECT_TRUE(ProcessEnds(pid, 10s)) << pid;
  EXPECT_EQ(FindInOrder(s->Messages(), {"A worker left the broker's backend; 1 worker(s) left",
                                        "A worker left the broker's backend; 0 worker(s) left",
                                        "[ExternalRPC] Call of ext.Exit lost with a second worker: not sent again"}),
            "");
  Calculate(others);
  EXPECT_EQ(ValueOf(others, "B1"), Value::Num(3));
  EXPECT_EQ(ValueOf(others, "B2"), Text(L"kept"));

  StartOwnWorker();
  Workbook after = Workbook::Parse("C1: =ext.Add(2, 3)\n");
  Calculate(after);
  EXPECT_EQ(ValueOf(after, "C1"), Value::Num(5));
}

// The only worker is killed with ten calls in flight; the next calculation
// comes before a worker is started again. The new worker runs each call once.
TEST_P(AddinExternalRoad, AfterTheOnlyWorkerComesBackEachCallRunsOnce) {
  ASSERT_NO_FATAL_FAILURE(OpenWithOwnWorker());
  std::string text;
  for (int i = 1; i <= 10; ++i) text += "A" + std::to_string(i) + ": =ext.Slow(3000, " + std::to_string(i) + ")\n";
  Workbook book = Workbook::Parse(text);
  HandToTheWorker(book);
  ASSERT_TRUE(Terminate(m_ownWorkers.back()));
  s->host.RunRtd(book, 5s);
  s->host.Recalculate(book);  // the next calculation, with no worker there
  std::this_thread::sleep_for(1s);
  const fs::path log = s->copy.LogFolder() / "second-worker.log";
  StartOwnWorker("--verbose --log " + Quote(log));
  Calculate(book);
  for (int i = 1; i <= 10; ++i) {
    const std::string cell = "A" + std::to_string(i);
    EXPECT_EQ(ValueOf(book, cell.c_str()), Value::Num(i)) << cell;
  }
  const std::map<std::string, int> runs = RequestsPerTopic(log, "ext.Slow");
  int total = 0;
  for (const auto& [topic, count] : runs) total += count;
  std::printf("executions by the new worker: %d for %zu calls\n", total, runs.size());
  EXPECT_EQ(runs.size(), 10u);
  for (const auto& [topic, count] : runs) EXPECT_EQ(count, 1) << topic;
}

// A cell whose formula changes while its call is out, and changes back: Excel
// lets go of the topic and connects it again, and the call waits for the
// request already out instead of sending a second one.
TEST_P(AddinExternalRoad, ACellChangedAwayAndBackWhileItsCallIsOutRunsTheCallOnce) {
  const fs::path log = s->copy.LogFolder() / "worker.log";
  DWORD worker = 0;
  ASSERT_NO_FATAL_FAILURE(OpenWithOneConnectedWorker(worker, "--verbose --log " + Quote(log)));
  Workbook book = Workbook::Parse("A1: =ext.Slow(3000, 8)\n");
  HandToTheWorker(book);
  Workbook changed = Workbook::Parse("A1: =ext.Add(4, 4)\n");
  Calculate(changed);
  EXPECT_EQ(ValueOf(changed, "A1"), Value::Num(8));
  Calculate(book);
  EXPECT_EQ(ValueOf(book, "A1"), Value::Num(8));
  const std::map<std::string, int> runs = RequestsPerTopic(log, "ext.Slow");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs.begin()->second, 1) << "the call ran again";
}

// The worker of runtime.json comes back however it ended: terminated while
// idle, terminated with a call in flight, and ending itself inside a call,
// each time after a longer pause. Cells of other functions keep their values.
TEST_P(AddinExternalRoad, AWorkerThatEndsIsStartedAgainAndServes) {
  DWORD worker = 0;
  ASSERT_NO_FATAL_FAILURE(OpenWithOneConnectedWorker(worker));
  Workbook others = Workbook::Parse("A1: =ext.Add(1, 2)\nA2: =TestNoYield()\nA3: =TestSleepCalc(21)\n");
  const auto othersAreRight = [&] {
    EXPECT_EQ(ValueOf(others, "A1"), Value::Num(3));
    EXPECT_EQ(ValueOf(others, "A2"), Value::Str(L"Immediate result"));
    EXPECT_EQ(ValueOf(others, "A3"), Value::Num(42));
  };
  Calculate(others);
  othersAreRight();

  // A call in flight when its worker ends waits at the broker for the worker
  // started again; one that ends its worker ends that one too, and fails.
  struct Case {
    const char* label;
    const char* inFlight;  // a cell whose call is with the worker when it ends, or none
    bool terminated;       // else the call ends the worker itself
    int exitCode;
    const char* pause;
    Value flightValue;
    size_t restarts;  // of this round
  };
  const Case cases[] = {
      {"terminated while idle", nullptr, true, 9, "1000", Value::Num(0), 1},
      {"terminated with a call in flight", "A1: =ext.Slow(4000, 7)\n", true, 9, "2000", Value::Num(7), 1},
      {"ending itself inside a call", "A1: =ext.Exit(3)\n", false, 3, "4000", Value::Err(xlerrValue), 2},
  };
  size_t restarts = 0;
  int round = 0;
  for (const Case& c : cases) {
    std::optional<Workbook> flight;
    auto ended = std::chrono::steady_clock::now();
    if (c.inFlight) {
      flight = Workbook::Parse(c.inFlight);
      HandToTheWorker(*flight);
    }
    if (c.terminated) {
      ended = std::chrono::steady_clock::now();
      ASSERT_TRUE(Terminate(worker)) << c.label;
    }
    if (flight) {
      ASSERT_TRUE(s->host.RunRtd(*flight, 60s).settled) << c.label;
      EXPECT_EQ(ValueOf(*flight, "A1"), c.flightValue) << c.label;
    }
    ++round;
    const auto served =
        UntilItComputes(s->host, "=ext.Add(" + std::to_string(round) + ", 1000)", Value::Num(round + 1000), ended);
    ASSERT_TRUE(served) << c.label << ": no worker computed a call within a minute";
    std::printf("[ measured ] worker %s: a call computed %lld ms after it ended\n", c.label,
                static_cast<long long>(served->count()));
    restarts += c.restarts;
    const std::vector<DWORD> restarted = RestartedWorkers(s->Messages());
    ASSERT_EQ(restarted.size(), restarts) << c.label;
    EXPECT_TRUE(Logged("Process " + std::to_string(worker) + " (cpp) ended with exit code " +
                           std::to_string(c.exitCode) + "; starting it again in " + c.pause + " ms",
                       1s))
        << c.label;
    EXPECT_TRUE(Logged("Process " + std::to_string(worker) + " (cpp) started again with PID " +
                           std::to_string(restarted[restarts - c.restarts]),
                       1s))
        << c.label;
    worker = restarted.back();
    Calculate(others);
    othersAreRight();
  }
  EXPECT_TRUE(Logged("[ExternalRPC] Call of ext.Exit lost with a second worker: not sent again", 1s));
  s->CloseAndUnload();
  EXPECT_TRUE(ProcessEnds(worker, 10s));
  s->ExpectClean();
}

TEST_P(AddinExternalRoad, AHealthyWorkersCallOutlivesAProbeAndASecondWorkerThatLeave) {
  DWORD worker = 0;
  ASSERT_NO_FATAL_FAILURE(OpenWithOneConnectedWorker(worker));
  Workbook book = Workbook::Parse("A1: =ext.Slow(10000, 7)\n");
  HandToTheWorker(book);
  ASSERT_TRUE(ProbeBackend());
  StartOwnWorker();
  ASSERT_TRUE(Logged("A worker joined the broker's backend; 2 worker(s)", 8s));
  ASSERT_TRUE(Terminate(m_ownWorkers.back()));
  ASSERT_TRUE(Logged("A worker left the broker's backend; 1 worker(s) left", 5s));
  auto run = s->host.RunRtd(book, 60s);
  ASSERT_TRUE(run.settled);
  EXPECT_EQ(ValueOf(book, "A1"), Value::Num(7));
  const std::vector<std::string> messages = s->Messages();
  EXPECT_EQ(CountMessages(messages, "A worker left the broker's backend; 1 worker(s) left"), 1u);
  EXPECT_EQ(CountMessages(messages, "[ExternalRPC] 1 call(s) in flight sent again to the 1 worker(s) left"), 1u);
}

// Any local process can complete topics on the server's command port; the
// server keeps such completions within its bound for when a topic connects,
// and broadcasts each. The add-in keeps none of them: once the server's record
// is full, more of them leave the host's memory where it was.
TEST_P(AddinExternalRoad, CompletionsForTopicsNoCellAskedForDoNotFillTheHostsMemory) {
  DWORD worker = 0;
  ASSERT_NO_FATAL_FAILURE(OpenWithOneConnectedWorker(worker));
  // 120 KB a value as the server keeps it (UTF-16): a round fills its record.
  constexpr size_t kRound = 1500;
  const std::string value = "s:" + std::string(59998, 'x');
  // A cell's result, which comes after the round's broadcasts, still arrives.
  const auto round = [&](int n) {
    ASSERT_EQ(CompleteUnconnectedTopics(n * kRound, kRound, value), kRound);
    Workbook book = Workbook::Parse("A1: =ext.Add(" + std::to_string(n) + ", 1)\n");
    Calculate(book);
    EXPECT_EQ(ValueOf(book, "A1"), Value::Num(n + 1));
  };
  const ProcessMemory before = MemoryNow();
  ASSERT_NO_FATAL_FAILURE(round(1));
  const ProcessMemory filled = MemoryNow();
  for (int n = 2; n <= 4; ++n) ASSERT_NO_FATAL_FAILURE(round(n));
  const ProcessMemory after = MemoryNow();
  std::printf("host memory (working set / private), MB: %.0f / %.0f at the start, %.0f / %.0f after %zu "
              "completions, %.0f / %.0f after %zu\n",
              before.workingMb, before.privateMb, filled.workingMb, filled.privateMb, kRound, after.workingMb,
              after.privateMb, 4 * kRound);
  // Kept by the add-in, the last three rounds alone would take over 500 MB.
  EXPECT_LT(after.workingMb, filled.workingMb + 64);
  EXPECT_LT(after.privateMb, filled.privateMb + 64);
}

TEST_P(AddinExternalRoad, CloseStopsTheBrokerAndTheWorkersAndTheUnloadFinishes) {
  WriteRuntime(2);
  s->LoadAndOpen();
  const std::vector<DWORD> workers = StartedWorkers(s->Messages());
  ASSERT_EQ(workers.size(), 2u);
  // Shows that the broker does hold the endpoints now; otherwise finding them free after the close
  // would prove nothing.
  EXPECT_FALSE(BrokerEndpointsFree());
  Workbook book = Workbook::Parse("A1: =ext.Add(1, 2)\nA2: =ext.Slow(60000)\n");
  s->host.Recalculate(book);
  // The extra condition stops the loop once A1 has its value. Waiting for all cells would use up
  // the 20 s, as A2 asks for 60000 ms.
  s->host.RunRtd(book, 20s, [&] { return ValueOf(book, "A1") == Value::Num(3); });
  EXPECT_EQ(ValueOf(book, "A1"), Value::Num(3));

  EXPECT_EQ(s->host.Close(), 1);  // with A2 still in flight
  // Checked between close and unload, because the close itself has to stop the workers and release
  // the endpoints, not the unloading of the library.
  for (DWORD pid : workers) EXPECT_TRUE(ProcessEnds(pid, 10s)) << pid;
  EXPECT_TRUE(BrokerEndpointsFree());
  s->host.Unload();
  EXPECT_LT(s->host.LastUnloadMilliseconds(), 5000.0);
  EXPECT_FALSE(s->host.StillMappedAfterUnload()) << "a thread or a ZeroMQ context of the add-in outlived its close";
  s->ExpectClean();
  // The order matters: the client goes before the broker it talks to, and the worker processes go
  // last.
  EXPECT_EQ(FindInOrder(s->Messages(), {"[ZmqXRpcClient] Shutdown complete", "Stopping ROUTER...",
                                        "ROUTER-DEALER broker stopped", "Shutting down external runtime processes",
                                        "External process shutdown complete", "xlAutoClose complete"}),
            "");
}

TEST_P(AddinExternalRoad, ACloseAndAReopenInOneExcelKeepExternalCallsWorking) {
  WriteRuntime(1);
  s->LoadAndOpen();
  Workbook before = Workbook::Parse("A1: =ext.Add(1, 2)\n");
  Calculate(before);
  EXPECT_EQ(ValueOf(before, "A1"), Value::Num(3));
  // There is no unload in between, so the second open meets the library's static state as the
  // close left it.
  ASSERT_EQ(s->host.Close(), 1);
  ASSERT_EQ(s->host.Open(), 1);
  // Other arguments than before, so the 5 cannot be a result left over from the first open.
  Workbook after = Workbook::Parse("A1: =ext.Add(2, 3)\n");
  Calculate(after);
  EXPECT_EQ(ValueOf(after, "A1"), Value::Num(5));
}

}  // namespace
}  // namespace ombrel::wine_tests
