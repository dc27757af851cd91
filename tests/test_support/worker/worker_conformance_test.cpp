// Both workers, the test program and the Python package, against the RTD
// server's core and a plain proxy in the broker's place: requests in, "C" and
// "BC" out, the server's final-value broadcasts checked byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "common/text_conversion.h"
#include "nlohmann/json.hpp"
#include "rtd_server/core/rtd_server_core.h"
#include "test_support/zmq_ports.h"
#include "tests/rtd_server/shared/protocol_client.h"
#include "tests/test_support/worker/broker_stand_in.h"
#include "tests/test_support/worker/child_process.h"
#include "tests/test_support/worker/test_paths.h"

namespace ombrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rtd::testing::ProtocolClient;

// The system picks a free port, so tests can run side by side; the real endpoints are read back
// from the sockets' owners after binding.
constexpr char kAnyPort[] = "tcp://127.0.0.1:*";
// Passed to the Python worker and also part of the path where its definition file is expected, so
// the two must agree.
constexpr char kXllName[] = "ombrel_test";

struct WorkerKind {
  std::string label;
  bool python = false;
};
// GoogleTest finds this by its name and prints the label in failure messages.
void PrintTo(const WorkerKind& kind, std::ostream* os) { *os << kind.label; }

// The tests pull changes through core.Refresh in ChangedTopics, so the server's notifications can
// be dropped.
struct IgnoringNotifier final : rtd::UpdateNotifier {
  void Notify() override {}
};

// A file that cannot be opened reads as empty, which lets WaitForLog poll before the worker has
// created its log.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::json Cases() { return nlohmann::json::parse(ReadFile(BuildTreePath(OMBREL_VALUE_TEXT_CASES))); }

// The random number separates test processes running at the same time, the counter the folders
// made within one process.
fs::path FreshFolder() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() /
                       ("ombrel-worker-" + std::to_string(rd()) + "-" + std::to_string(++counter));
  fs::create_directories(dir);
  return dir;
}

class WorkerTest : public ::testing::TestWithParam<WorkerKind> {
 protected:
  explicit WorkerTest(rtd::PendingLimits limits = {}) : core(limits) {}

  void SetUp() override { StartServer(kAnyPort, kAnyPort); }

  void TearDown() override {
    // False when the test has already collected the exit code with Wait, as the tests of a clean
    // end do; they check the code themselves.
    if (worker.Running()) {
      worker.RequestStop();
      [[maybe_unused]] const auto code = worker.Wait(20s);
#ifndef _WIN32  // where a stop request is a signal the worker answers
      EXPECT_EQ(code, std::optional<int>(0)) << "the worker did not end cleanly; its log:\n" << Log();
#endif
    }
    // The sockets and the server go only after the worker has been asked to stop and waited for,
    // so it can finish against live peers. The folder goes last because the failure message above
    // reads the log in it.
    requests.reset();
    broker.reset();
    client.reset();
    core.Terminate();
    // With an error code remove_all does not throw, so a file still held open cannot fail the
    // test.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  void StartServer(const std::string& router, const std::string& backend) {
    ASSERT_TRUE(core.StartTransport(std::make_shared<IgnoringNotifier>(), router, kAnyPort));
    client = std::make_unique<ProtocolClient>(core.Transport()->RouterEndpoint(), core.Transport()->PubEndpoint());
    core.Connect(rtd::testing::kBarrierTopicId, {Utf8ToWide(rtd::testing::kBarrierTopic)});
    // A ZeroMQ publisher drops messages for subscribers that have not joined yet, so the
    // subscription is confirmed before a worker can cause a broadcast.
    ASSERT_TRUE(client->SyncSubscription());
    broker = std::make_unique<BrokerStandIn>(kAnyPort, backend);
    requests = std::make_unique<RequestClient>(broker->FrontendEndpoint());
  }

  // Starts the worker; `endpoints` false leaves them to its defaults.
  void StartWorker(std::vector<std::string> extra = {}, bool endpoints = true) {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string program;
    if (GetParam().python) {
#ifdef OMBREL_PYTHON
      // The interpreter path exists only in builds that define OMBREL_PYTHON; Kinds offers the
      // Python worker under the same condition.
      program = OMBREL_PYTHON;
      args = {"-m", "ombrel", OMBREL_PYTHON_TEST_ENTRY, "--xll-name", kXllName};
      env = {{"PYTHONPATH", OMBREL_PYTHON_PACKAGE_DIR},
             {"PYTHONDONTWRITEBYTECODE", "1"},
             {"OMBREL_LOCALAPPDATA", folder.string()},
             {"OMBREL_TEST_WORKER_NAME", workerName}};
#endif
    } else {
      program = BuildTreePath(OMBREL_TEST_WORKER).string();
    }
    if (endpoints) {
      args.insert(args.end(), {"--backend", broker->BackendEndpoint(), "--rtd", core.Transport()->RouterEndpoint()});
    }
    args.insert(args.end(), {"--name", workerName, "--log", LogPath().string(), "--verbose", "--time-limit", "300"});
    // The extra arguments come last so that a repeated option can override the one above: with
    // --time-limit 1 the worker sees 300 first and then 1.
    args.insert(args.end(), extra.begin(), extra.end());
    // A failed ASSERT leaves only this helper, not the calling test, which then fails again at its
    // first wait.
    ASSERT_TRUE(worker.Start(program, args, env)) << program;
  }

  fs::path LogPath() const { return folder / "worker.log"; }
  std::string Log() const { return ReadFile(LogPath()); }

  // Reads the whole log again every 20 ms, so a line written before the call is found too.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A topic string of its own, connected as Excel would connect it.
  std::string NewTopic(bool connect = true) {
    const rtd::TopicId id = nextTopicId++;
    const std::string topic = "5111225d:ext#" + std::to_string(id);
    if (connect) Connect(id, topic);
    // Recorded even when the topic is not connected, so that a test can connect it later under the
    // same id.
    ids[topic] = id;
    return topic;
  }
  void Connect(rtd::TopicId id, const std::string& topic) { core.Connect(id, {Utf8ToWide(topic)}); }

  std::optional<std::string> AwaitFinal(const std::string& topic, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finals.count(topic) && std::chrono::steady_clock::now() < deadline) {
      // Finals of other topics are kept as well, so results may arrive in another order than they
      // are awaited. Broadcasts with other flags are dropped.
      if (auto b = client->NextBroadcast(100ms); b && b->flags == "F") finals[b->topic] = b->value;
    }
    if (!finals.count(topic)) return std::nullopt;
    return finals[topic];
  }

  // Uses a new topic for each call, so an earlier final value cannot be taken for this one's.
  std::string Call(const std::string& function, const std::vector<std::string>& args) {
    const std::string topic = NewTopic();
    requests->Send(function, topic, args);
    return AwaitFinal(topic).value_or("<no final value>");
  }

  // The topics the server marked changed since the last look, and whether
  // each kept its stored value (a bulk complete stores none).
  std::map<rtd::TopicId, bool> ChangedTopics() {
    std::map<rtd::TopicId, bool> changed;
    core.Refresh([&](const std::vector<rtd::DirtyTopic>& dirty) {
      // True means the topic still holds the placeholder, false that a value was stored in it.
      for (const auto& d : dirty) changed[d.topicId] = std::holds_alternative<rtd::Placeholder>(*d.value);
      return true;
    });
    // The barrier topic belongs to the fixture and would upset the counts the tests compare.
    changed.erase(rtd::testing::kBarrierTopicId);
    return changed;
  }

  fs::path folder = FreshFolder();
  std::string workerName = "w-" + GetParam().label;
  rtd::RtdServerCore core;
  std::unique_ptr<ProtocolClient> client;
  std::unique_ptr<BrokerStandIn> broker;
  std::unique_ptr<RequestClient> requests;
  ChildProcess worker;
  rtd::TopicId nextTopicId = 1;
  std::map<std::string, rtd::TopicId> ids;
  std::map<std::string, std::string> finals;
};

TEST_P(WorkerTest, EveryValueKindComesBackExactlyThroughEcho) {
  StartWorker();
  std::vector<std::pair<std::string, std::string>> expected;
  const auto cases = Cases();
  for (const auto& c : cases["echo"]) {
    const std::string topic = NewTopic();
    requests->Send("ext.Echo", topic, {c[0].get<std::string>()});
    expected.emplace_back(topic, c[1].get<std::string>());
  }
  // Awaited only after all requests are out, so the worker has many calls in hand at once;
  // AwaitFinal stores those that finish early.
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(AwaitFinal(expected[i].first).value_or("<no final value>"), expected[i].second)
        << "case " << i << ": " << cases["echo"][i][0];
  }
}

TEST_P(WorkerTest, MalformedArgumentsAreAnsweredWithValueError) {
  StartWorker();
  const auto cases = Cases();
  for (const auto& c : cases["malformed"]) {
    EXPECT_EQ(Call("ext.Echo", {c.get<std::string>()}), "e:#VALUE!") << c;
  }
  // A header whose count differs from the frames.
  const std::string topic = NewTopic();
  // The last argument replaces the count in the header: it claims two arguments while one frame
  // follows.
  requests->Send("ext.Echo", topic, {"i:1"}, "2");
  EXPECT_EQ(AwaitFinal(topic), "e:#VALUE!");
}

TEST_P(WorkerTest, FunctionsAnswerTheirResults) {
  StartWorker();
  struct Case {
    std::string function;
    std::vector<std::string> args;
    std::string result;
  };
  // The cases also fix the conversions: 2147483647 + 1 leaves the 32-bit range and comes back as a
  // double, true joins a text as TRUE and an empty value adds nothing. An error given to
  // ext.Concat is passed on, and an unknown function answers #NAME? rather than #VALUE!.
  const std::vector<Case> cases = {
      {"ext.Add", {"i:1", "i:2"}, "i:3"},
      {"ext.Add", {"d:0.1", "d:0.2"}, "d:0.30000000000000004"},
      {"ext.Add", {"i:2147483647", "i:1"}, "d:2147483648"},
      {"ext.Add", {"i:1", "s:x"}, "e:#VALUE!"},
      {"ext.Concat", {"s:a", "i:1", "d:2.5", "b:true", "n:", "s:\xF0\x9D\x84\x9E"}, "s:a12.5TRUE\xF0\x9D\x84\x9E"},
      {"ext.Concat", {"s:a", "e:#N/A"}, "e:#N/A"},
      {"ext.Concat", {"s:line", "s:\nfeed"}, "s:line\nfeed"},
      {"ext.Echo", {}, "n:"},
      {"ext.Echo", {"i:1", "i:2"}, "e:#VALUE!"},
      {"ext.Fail", {}, "e:#VALUE!"},
      {"ext.Fail", {"s:#N/A"}, "e:#N/A"},
      {"ext.Fail", {"s:#DIV/0!"}, "e:#DIV/0!"},
      {"ext.Row", {"s:a", "i:1", "n:"}, "m:1,3\ns:a\ni:1\nn:"},
      {"ext.Row", {}, "m:1,0"},
      {"ext.Row", {"s:a\nb", "i:1"}, "e:#VALUE!"},  // a line feed cannot travel in a matrix
      {"ext.Row", {"m:1,1\ni:1"}, "e:#VALUE!"},
      {"ext.Slow", {"i:50", "s:late"}, "s:late"},
      {"ext.Slow", {"i:-1"}, "e:#VALUE!"},
      {"ext.WorkerName", {}, "s:" + workerName},
      {"ext.NoSuchFunction", {"i:1"}, "e:#NAME?"},
  };
  for (const Case& c : cases) {
    std::string label = c.function;
    for (const auto& a : c.args) label += " " + a;
    // Call waits for each answer before the next request is sent, so a wrong result belongs to the
    // case in the label.
    EXPECT_EQ(Call(c.function, c.args), c.result) << label;
  }
}

TEST_P(WorkerTest, OneResultIsSentAsCompleteWhichStoresTheValue) {
  StartWorker();
  const std::string topic = NewTopic();
  requests->Send("ext.Add", topic, {"i:40", "i:2"});
  EXPECT_EQ(AwaitFinal(topic), "i:42");
  const auto changed = ChangedTopics();
  // Exactly one change: the final value must not touch other topics.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_FALSE(changed.at(ids[topic])) << "a \"C\" stores the value in the topic";
}

TEST_P(WorkerTest, SeveralResultsAtHandAreSentAsOneBulkComplete) {
  // A gathering time of one second lets the three requests sent below end up in the same bulk;
  // with a short one they could be delivered singly and the test would fail.
  StartWorker({"--gather-ms", "1000"});
  std::vector<std::string> topics;
  for (int i = 0; i < 3; ++i) {
    topics.push_back(NewTopic());
    requests->Send("ext.Echo", topics.back(), {"i:" + std::to_string(i)});
  }
  // The broadcasts carry the values although the topics do not store them, which the check of
  // ChangedTopics below confirms.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AwaitFinal(topics[i]), "i:" + std::to_string(i));
  const auto changed = ChangedTopics();
  ASSERT_EQ(changed.size(), 3u);
  for (const auto& topic : topics) EXPECT_TRUE(changed.at(ids[topic])) << "a \"BC\" leaves the stored value";
  EXPECT_TRUE(WaitForLog("delivered 3 results in one bulk command")) << Log();
}

// The text of ext.Fill(rows, 1), whose cells are their numbers from 1, or
// of ext.Fill(rows, 1, text).
std::string ColumnText(size_t rows, const std::string& cell = "") {
  std::string text = "m:" + std::to_string(rows) + ",1";
  for (size_t k = 1; k <= rows; ++k) text += cell.empty() ? "\ni:" + std::to_string(k) : "\ns:" + cell;
  return text;
}

// Results due together that are larger than a command carries in all (each
// one legal, the first far over the frame size of earlier servers) are split
// over several commands, and every one arrives with the small ones among them.
TEST_P(WorkerTest, BigResultsAndTheSmallOnesOfTheirBatchAllArrive) {
  // Results wait this long for the others of their batch: longer than they take.
  StartWorker({"--gather-ms", "5000"});
  const std::string forty(40, 'w');
  struct Call {
    std::string function;
    std::vector<std::string> args;
    std::string expected;
    std::string topic;
  };
  std::vector<Call> calls = {
      {"ext.Fill", {"i:1000000", "i:1"}, ColumnText(1000000), ""},
      {"ext.Echo", {"s:unrelated"}, "s:unrelated", ""},
      {"ext.Fill", {"i:1000000", "i:1", "s:" + forty}, ColumnText(1000000, forty), ""},
      {"ext.Fill", {"i:1000000", "i:1", "s:" + forty}, ColumnText(1000000, forty), ""},
      {"ext.Add", {"i:1", "i:2"}, "i:3", ""},
  };
  for (Call& c : calls) {
    c.topic = NewTopic();
    requests->Send(c.function, c.topic, c.args);
  }
  for (const Call& c : calls) {
    const auto value = AwaitFinal(c.topic, 120s);
    ASSERT_TRUE(value.has_value()) << c.function << " " << c.args[0] << "; the worker's log:\n" << Log().substr(0, 4000);
    EXPECT_TRUE(*value == c.expected) << c.function << ": " << value->size() << " bytes, " << value->substr(0, 40);
  }
}

// A result that no command can carry is answered #VALUE!, with a log line
// naming the function and the size, and the rest of its batch arrives.
TEST_P(WorkerTest, AResultOverTheCommandCapIsAnsweredValueErrorAndItsBatchArrives) {
  StartWorker({"--gather-ms", "1000"});
  const std::string cell(700, 'o');  // 100,000 of them: 70,300,010 bytes
  const std::string big = NewTopic(), small = NewTopic();
  requests->Send("ext.Fill", big, {"i:100000", "i:1", "s:" + cell});
  requests->Send("ext.Echo", small, {"s:unrelated"});
  EXPECT_EQ(AwaitFinal(small, 60s), "s:unrelated");
  EXPECT_EQ(AwaitFinal(big, 60s), "e:#VALUE!");
  // The Python worker shows the topic as bytes.
  EXPECT_TRUE(WaitForLog("its result of 70300010 bytes is more than a command to the RTD server carries (67108864 "
                         "bytes)")) << Log().substr(0, 4000);
  EXPECT_NE(Log().find("ext.Fill for "), std::string::npos);
}

// Texts longer than a cell keeps are cut there by the worker, never inside a
// character.
TEST_P(WorkerTest, ATextLongerThanACellKeepsIsCutThere) {
  StartWorker();
  const std::string clef = "\xF0\x9D\x84\x9E";
  std::string clefs, abab;
  for (int i = 0; i < 16383; ++i) clefs += clef;
  for (int i = 0; i < 16383; ++i) abab += "ab";
  EXPECT_TRUE(Call("ext.Repeat", {"s:" + clef, "i:20000"}) == "s:" + clefs);
  EXPECT_TRUE(Call("ext.Repeat", {"s:ab", "i:5000000"}) == "s:" + abab + "a");
}

// The server keeps a result whose topic is not connected yet and hands it to
// the topic when it connects: the worker's one "C" is enough.
TEST_P(WorkerTest, AResultForATopicNotYetConnectedIsTakenAndReachesItWhenItConnects) {
  StartWorker();
  const std::string topic = NewTopic(false);
  requests->Send("ext.Concat", topic, {"s:early ", "s:result"});
  EXPECT_EQ(AwaitFinal(topic), "s:early result");  // the add-in's cache has it at once
  ASSERT_TRUE(WaitForLog("delivered")) << Log();
  EXPECT_TRUE(ChangedTopics().empty());
  Connect(ids[topic], topic);
  const auto changed = ChangedTopics();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_FALSE(changed.at(ids[topic])) << "the kept \"C\" stores its value in the topic";
  EXPECT_EQ(Log().find("Topic not found for"), std::string::npos) << Log();
}

// Against a server that keeps no result for a topic not connected yet (it
// answers "Topic not found"), the worker retries until the topic comes.
class WorkerAgainstAServerThatKeepsNothing : public WorkerTest {
 protected:
  WorkerAgainstAServerThatKeepsNothing() : WorkerTest(rtd::PendingLimits{0, 0, {}}) {}
};

TEST_P(WorkerAgainstAServerThatKeepsNothing, AResultForATopicNotYetConnectedIsRetriedUntilItIs) {
  StartWorker();
  const std::string topic = NewTopic(false);
  requests->Send("ext.Concat", topic, {"s:late ", "s:connection"});
  ASSERT_TRUE(WaitForLog("Topic not found for")) << Log();
  Connect(ids[topic], topic);
  EXPECT_EQ(AwaitFinal(topic), "s:late connection");
}

TEST_P(WorkerAgainstAServerThatKeepsNothing, ABulkOfTopicsNotYetConnectedIsRetriedWhole) {
  StartWorker({"--gather-ms", "1000"});
  const std::string a = NewTopic(false), b = NewTopic(false);
  requests->Send("ext.Echo", a, {"s:a"});
  requests->Send("ext.Echo", b, {"s:b"});
  ASSERT_TRUE(WaitForLog("Topic not found for")) << Log();
  Connect(ids[a], a);
  Connect(ids[b], b);
  EXPECT_EQ(AwaitFinal(a), "s:a");
  EXPECT_EQ(AwaitFinal(b), "s:b");
}

TEST_P(WorkerAgainstAServerThatKeepsNothing, AResultIsGivenUpWhenItsTopicNeverComes) {
  StartWorker({"--retry-ms", "300"});
  requests->Send("ext.Echo", NewTopic(false), {"i:1"});
  EXPECT_TRUE(WaitForLog("gave up delivering")) << Log();
  // And the worker goes on serving.
  EXPECT_EQ(Call("ext.Echo", {"i:2"}), "i:2");
}

TEST_P(WorkerTest, EndsCleanlyAtItsTimeLimit) {
  // Overrides the 300 seconds StartWorker passes. The call below has to be answered within that
  // one second.
  StartWorker({"--time-limit", "1"});
  EXPECT_EQ(Call("ext.Echo", {"b:true"}), "b:true");
  // This Wait stores the exit code, so TearDown sees the worker as ended and sends no stop
  // request.
  EXPECT_EQ(worker.Wait(30s), std::optional<int>(0)) << Log();
  EXPECT_NE(Log().find("time limit reached"), std::string::npos);
}

#ifndef _WIN32
// Left out on Windows, where RequestStop terminates the process with code 1 and no clean end can
// be seen.
TEST_P(WorkerTest, EndsCleanlyWhenAskedToStop) {
  StartWorker();
  EXPECT_EQ(Call("ext.Echo", {"b:false"}), "b:false");
  worker.RequestStop();
  EXPECT_EQ(worker.Wait(30s), std::optional<int>(0)) << Log();
  EXPECT_NE(Log().find("stopping: "), std::string::npos);
}
#endif

TEST_P(WorkerTest, WritesTheDefinitionFileOfItsFunctions) {
  // A file from an earlier run is replaced whole.
  fs::path file;
  std::string processName;
  if (GetParam().python) {
    // The add-in's xrpc folder under the local application data folder.
    file = folder / "ombrel" / kXllName / "xrpc" / "python_functions.json";
    processName = "python";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{stale";
    StartWorker();
  } else {
    fs::create_directories(folder / "xrpc");
    file = folder / "xrpc" / "test_worker.json";
    processName = "external";
    std::ofstream(file) << "{stale";
    StartWorker({"--definitions", file.string(), "--process-name", processName});
  }
  ASSERT_EQ(Call("ext.Echo", {"i:1"}), "i:1");  // serving, so the file is written
  const auto doc = nlohmann::json::parse(ReadFile(file));
  std::map<std::string, nlohmann::json> byName;
  for (const auto& f : doc.at("functions")) byName[f.at("config_name")] = f;
  for (const char* name : {"ext.Add", "ext.Concat", "ext.Echo", "ext.Slow", "ext.Fail", "ext.WorkerName", "ext.Row",
                           "ext.Fill", "ext.Repeat"}) {
    ASSERT_TRUE(byName.count(name)) << name;
    const auto& f = byName[name];
    EXPECT_EQ(f.at("execution_type"), "external");
    EXPECT_EQ(f.at("process_name"), processName);
    EXPECT_TRUE(f.at("description").is_string());
    EXPECT_TRUE(f.at("category").is_string());
    EXPECT_TRUE(f.at("parameters").is_array());
    EXPECT_LE(f.at("parameters").size(), 8u);
    for (const auto& p : f.at("parameters")) EXPECT_TRUE(p.at("name").is_string());
  }
  // Nothing but the file itself is left behind in the folder.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) EXPECT_EQ(entry.path(), file);
}

// The defaults need the fixed ports, which other tests lock.
class WorkerOnFixedPorts : public WorkerTest {
 protected:
  void SetUp() override {
    // A server of an earlier test or another process may still hold the ports, so wait up to 20
    // seconds for them instead of failing at once.
    ASSERT_TRUE(test_ports::WaitUntilBindable({"tcp://127.0.0.1:55555", "tcp://127.0.0.1:55558"}, 20s));
    StartServer("tcp://127.0.0.1:55555", "tcp://127.0.0.1:55558");
  }
};

TEST_P(WorkerOnFixedPorts, ServesTheBrokersBackendAndTheServersCommandPortByDefault) {
  // Passing false omits --backend and --rtd, so the answer arrives only if the worker's defaults
  // match the two ports bound in SetUp.
  StartWorker({}, false);
  EXPECT_EQ(Call("ext.Add", {"i:1", "i:2"}), "i:3");
}

// Without OMBREL_PYTHON the suites run for the test program alone, and no Python tests appear as
// skipped.
std::vector<WorkerKind> Kinds() {
  std::vector<WorkerKind> kinds{{"program", false}};
#ifdef OMBREL_PYTHON
  kinds.push_back({"python", true});
#endif
  return kinds;
}

// Becomes part of the test name, where GoogleTest accepts only letters, digits and underscores, so
// labels must keep to these.
std::string KindName(const ::testing::TestParamInfo<WorkerKind>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(Workers, WorkerTest, ::testing::ValuesIn(Kinds()), KindName);
INSTANTIATE_TEST_SUITE_P(Workers, WorkerAgainstAServerThatKeepsNothing, ::testing::ValuesIn(Kinds()), KindName);
INSTANTIATE_TEST_SUITE_P(Workers, WorkerOnFixedPorts, ::testing::ValuesIn(Kinds()), KindName);

}  // namespace
}  // namespace ombrel::testing
