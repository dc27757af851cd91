// Speed of the RTD server's core: "D" commands per second through the router
// from one and from four clients, each keeping a window of requests in
// flight, beside a bare ROUTER that echoes the same frames (the floor); a
// refresh of 10,000 dirty topics; and one "BC" of 20,000 topics, whose final
// values must all reach a subscriber set up as the add-in's, over ipc.
//
//   rtd_bench [--commands N] [--window W] [--topics T] [--burst B] [--rounds R]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "common/text_conversion.h"
#include "rtd_server/core/rtd_server_core.h"
#include "zmq.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ombrel::rtd::DirtyTopic;
using ombrel::rtd::RtdServerCore;
using ombrel::rtd::TopicData;
using ombrel::rtd::TopicValue;
using ombrel::rtd::UpdateNotifier;

struct Options {
  int commands = 100000;  // per client
  int window = 64;
  int topics = 10000;
  int burst = 20000;
  int rounds = 3;
};

struct NullNotifier final : UpdateNotifier {
  void Notify() override { ++count; }
  std::atomic<long> count{0};
};

// Adding the index to a 16-digit base gives all names the same length, so the message size does
// not depend on the index: 42 ends in "#1000000000000042".
std::string TopicName(int i) { return "0a1b2c3d:bench_function#" + std::to_string(1000000000000000 + i); }

// One client: keeps `window` "D" commands outstanding until `commands` were
// answered.
void RunClient(zmq::context_t& context, const std::string& endpoint, int commands, int window, int seed,
               std::atomic<int>& ready, const std::atomic<bool>& go, std::atomic<long>& failures) {
  // The context is shared by the clients, but each thread makes and uses its own socket, as ZeroMQ
  // requires.
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.set(zmq::sockopt::rcvtimeo, 10000);
  dealer.connect(endpoint);
  std::vector<std::string> topics;
  // Client 3 takes names 300 to 399, so up to ten clients share no topic. The remainder keeps the
  // names within the 1000 topics that main connects.
  for (int i = 0; i < 100; ++i) topics.push_back(TopicName((seed * 100 + i) % 1000));
  // Each client reports in when its socket and names are made and then spins, so the clients start
  // together and their setup is not timed.
  ++ready;
  while (!go.load()) std::this_thread::yield();

  int sent = 0, received = 0;
  auto send = [&] {
    const std::string& topic = topics[sent % topics.size()];
    dealer.send(zmq::buffer("D", 1), zmq::send_flags::sndmore);
    dealer.send(zmq::buffer(topic), zmq::send_flags::sndmore);
    dealer.send(zmq::const_buffer(nullptr, 0), zmq::send_flags::none);
    ++sent;
  };
  while (sent < std::min(window, commands)) send();
  zmq::message_t status, message;
  while (received < commands) {
    if (!dealer.recv(status)) {
      // A timeout counts as one failure, however many commands were still unanswered, and ends
      // this client.
      ++failures;
      return;
    }
    if (status.more()) (void)dealer.recv(message);
    // An answer other than "OK" is a failure but still counts as received; otherwise the loop
    // would wait for an answer that never comes.
    if (status.size() != 2 || std::memcmp(status.data(), "OK", 2) != 0) ++failures;
    ++received;
    // One new command for each answer keeps the window full until all are sent.
    if (sent < commands) send();
  }
}

double MeasureRate(const std::string& endpoint, int clients, const Options& o, long* failures) {
  zmq::context_t context(1);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // std::thread copies its arguments, so the shared context and counters are wrapped in
    // references; the endpoint is copied. All of them outlive the threads because of the joins
    // below.
    threads.emplace_back(RunClient, std::ref(context), endpoint, o.commands, o.window, c, std::ref(ready),
                         std::cref(go), std::ref(failed));
  }
  while (ready.load() < clients) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // connections settle
  const auto start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *failures += failed.load();
  // The rate covers all clients up to the end of the slowest: four clients with 100,000 commands
  // each count as 400,000 over the whole time.
  return static_cast<double>(clients) * o.commands / seconds;
}

// The floor: a ROUTER that answers every message with [identity][OK][].
class RawEcho {
 public:
  RawEcho() : m_context(1), m_router(m_context, zmq::socket_type::router) {
    m_router.set(zmq::sockopt::linger, 0);
    // A ROUTER drops messages for a peer whose queue is full. The marks are far above the default
    // window of 64, so the echo loses no answers to a client.
    m_router.set(zmq::sockopt::sndhwm, 1000);
    m_router.set(zmq::sockopt::rcvhwm, 1000);
    m_router.bind("tcp://127.0.0.1:*");
    // The port is picked by the system at bind, so the endpoint can be read only afterwards, and
    // it is read before the thread takes over the socket.
    m_endpoint = m_router.get(zmq::sockopt::last_endpoint);
    m_thread = std::thread([this] { Run(); });
  }
  ~RawEcho() {
    // The shutdown makes the receive in Run throw; Run then closes the router on its own thread,
    // and the context can be destroyed without waiting for it.
    m_context.shutdown();
    m_thread.join();
  }
  const std::string& Endpoint() const { return m_endpoint; }

 private:
  void Run() {
    try {
      std::vector<zmq::message_t> parts;
      for (;;) {
        // The vector keeps its capacity from message to message, so the echo seldom allocates for
        // it.
        parts.clear();
        zmq::message_t msg;
        do {
          (void)m_router.recv(msg);
          parts.push_back(std::move(msg));
        } while (parts.back().more());
        // The first part is the sender's identity, which routes the answer back; the other parts
        // are read only to empty the message.
        m_router.send(parts.front(), zmq::send_flags::sndmore);
        m_router.send(zmq::buffer("OK", 2), zmq::send_flags::sndmore);
        m_router.send(zmq::const_buffer(nullptr, 0), zmq::send_flags::none);
      }
    } catch (const zmq::error_t&) {
    }
    m_router.close();
  }
  zmq::context_t m_context;
  zmq::socket_t m_router;
  std::string m_endpoint;
  std::thread m_thread;
};

double MeasureRefresh(int topics, size_t* columns) {
  // Each measurement has a fresh core without a transport. Connecting and changing the topics
  // happen before the clock starts, so only Refresh and its callback are timed.
  RtdServerCore core;
  for (int i = 0; i < topics; ++i) core.Connect(i, {ombrel::Utf8ToWide(TopicName(i))});
  auto& table = core.State()->table;
  for (int i = 0; i < topics; ++i) {
    table.Change(i, [i](TopicData& t) { t.value = ombrel::Utf8ToWide("s:value " + std::to_string(i)); });
  }
  std::vector<std::pair<int32_t, TopicValue>> out;
  const auto start = Clock::now();
  *columns = core.Refresh([&](const std::vector<DirtyTopic>& dirty) {
    // Copying the values out belongs to the measured time; reserving first avoids growing the
    // vector on the way.
    out.reserve(dirty.size());
    for (const auto& d : dirty) out.emplace_back(d.topicId, *d.value);
    return true;
  });
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct BurstResult {
  double replyMs = 0;  // until the "BC" was answered
  double allMs = 0;    // until the last final value arrived
  long received = 0;
};

// One "BC" of `count` topics; a subscriber with the add-in's options reads
// the final values as fast as it can. Over ipc, as the server publishes,
// except on Windows builds, which run under Wine here (no AF_UNIX sockets).
BurstResult MeasureBurst(int count) {
  BurstResult result;
  // The clock's ticks in the name keep runs from sharing a folder and its socket file.
  const auto folder = std::filesystem::temp_directory_path() /
                      ("ombrel_bench_" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);
#ifdef _WIN32
  const std::string pub = "tcp://127.0.0.1:*";
#else
  const std::string pub = "ipc://" + (folder / "ombrel_rtd_pub").string();
#endif
  {
    // The inner scope destroys the core and the sockets before the folder that holds the socket
    // file is removed.
    RtdServerCore core;
    // A failed start returns zeros, which main reports as lost values.
    if (!core.StartTransport(std::make_shared<NullNotifier>(), "tcp://127.0.0.1:*", pub)) return result;
    for (int i = 0; i < count; ++i) core.Connect(i, {ombrel::Utf8ToWide(TopicName(i))});

    zmq::context_t context(1);
    zmq::socket_t sub(context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvtimeo, 100);
    sub.set(zmq::sockopt::rcvbuf, 4 * 1024 * 1024);
    sub.set(zmq::sockopt::rcvhwm, 2000);
    sub.set(zmq::sockopt::subscribe, "");
    // A publisher drops what it sends before a subscription has arrived, so the wait below holds
    // the burst back until the core sees the subscriber.
    sub.connect(core.Transport()->PubEndpoint());
    while (core.Transport()->SubscriberCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::rcvtimeo, 60000);
    dealer.connect(core.Transport()->RouterEndpoint());
    // The command is one message: its name, the count, then a name and a value for each topic. For
    // 20,000 topics that makes 2 + 2 * 20,000 = 40,002 frames.
    std::vector<std::string> frames = {"BC", std::to_string(count)};
    for (int i = 0; i < count; ++i) {
      frames.push_back(TopicName(i));
      frames.push_back("s:" + std::to_string(i));
    }

    std::atomic<bool> replied{false};
    const auto start = Clock::now();
    // A second thread sends, so this one can read broadcasts while the command is still being
    // handled. The dealer belongs to it until the join, and the two threads write different fields
    // of the result.
    std::thread commander([&] {
      for (size_t i = 0; i < frames.size(); ++i) {
        dealer.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
      }
      zmq::message_t reply;
      do {
        if (!dealer.recv(reply)) break;
      } while (reply.more());
      result.replyMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      replied.store(true);
    });
    zmq::message_t msg;
    int quiet = 0;
    // A timeout is 100 ms, so 20 in a row make the 2 s; any frame that arrives sets the count back
    // to 0.
    while (result.received < count && quiet < 20) {  // 2 s without a broadcast ends the wait
      if (!sub.recv(msg)) {
        ++quiet;
        continue;
      }
      quiet = 0;
      // A message may have several frames and is counted once, at its last.
      if (!msg.more()) {
        ++result.received;
        result.allMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
    }
    // The reply may come after the last value, so the join comes before the time is read and
    // before the dealer and the core go away.
    commander.join();
    core.Terminate();
  }
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing away the result.
  std::filesystem::remove_all(folder, ec);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.commands = Arg(argc, argv, "--commands", o.commands);
  o.window = Arg(argc, argv, "--window", o.window);
  o.topics = Arg(argc, argv, "--topics", o.topics);
  o.burst = Arg(argc, argv, "--burst", o.burst);
  o.rounds = Arg(argc, argv, "--rounds", o.rounds);

  auto notifier = std::make_shared<NullNotifier>();
  RtdServerCore server;
  if (!server.StartTransport(notifier, "tcp://127.0.0.1:*", "tcp://127.0.0.1:*")) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  // These are the names the clients draw from, so each "D" meets a connected topic.
  for (int i = 0; i < 1000; ++i) server.Connect(i, {ombrel::Utf8ToWide(TopicName(i))});
  RawEcho echo;

  std::printf("\"D\" commands, %d per client, window %d, best of %d rounds\n", o.commands, o.window, o.rounds);
  std::printf("%-8s %16s %16s %8s\n", "clients", "server cmd/s", "raw echo msg/s", "ratio");
  long failures = 0;
  for (int clients : {1, 4}) {
    double best = 0, bestEcho = 0;
    for (int r = 0; r < o.rounds; ++r) {
      // Echo and server take turns within a round, so a change in the machine's load tends to
      // touch both.
      bestEcho = std::max(bestEcho, MeasureRate(echo.Endpoint(), clients, o, &failures));
      best = std::max(best, MeasureRate(server.Transport()->RouterEndpoint(), clients, o, &failures));
    }
    std::printf("%-8d %16.0f %16.0f %7.0f%%\n", clients, best, bestEcho, 100.0 * best / bestEcho);
  }
  server.Terminate();

  size_t columns = 0;
  // The start value is far above a real time, so the first round replaces it.
  double bestMs = 1e9;
  for (int r = 0; r < o.rounds; ++r) bestMs = std::min(bestMs, MeasureRefresh(o.topics, &columns));
  std::printf("refresh of %zu dirty topics: %.2f ms (best of %d)\n", columns, bestMs, o.rounds);

  const BurstResult burst = MeasureBurst(o.burst);
  std::printf("\"BC\" of %d topics: %ld final values arrived, all in %.1f ms (reply after %.1f ms)\n", o.burst,
              burst.received, burst.allMs, burst.replyMs);
  if (burst.received != o.burst) {
    std::printf("%ld final values lost\n", o.burst - burst.received);
    return 1;
  }
  if (failures != 0) {
    std::printf("%ld commands failed\n", failures);
    return 1;
  }
  return 0;
}
