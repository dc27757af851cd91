/*
 * Runs commands through ProcessZmqCommand on a table with two connected topics and compares the
 * exact sequence of effects. One recorder serves as both transport and notifier, so broadcasts,
 * notifications and replies land in a single list and their relative order can be checked. Its
 * throw switches make an effect fail partway through a command.
 */
#include "rtd_server/core/command_processor.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/text_conversion.h"
#include "rtd_server/core/tarvello_logger.h"
#include "tests/test_support/log_line_counter.h"

namespace ombrel::rtd {
namespace {

// Records replies, broadcasts and notifications in the order they happen.
struct Recorder final : TransportChannel, UpdateNotifier {
  void SendResponse(const std::string& clientId, const std::string& status, const std::string& message) override {
    events.push_back("reply " + clientId + " " + status + "|" + message);
  }
  void BroadcastMessage(const std::string& topic, const std::string& flags, const std::string& value) override {
    // Throws before recording, so a failed broadcast leaves no event in the list.
    if (throwOnBroadcast) throw std::runtime_error("broadcast failed");
    events.push_back("broadcast " + topic + "|" + flags + "|" + value);
  }
  void Notify() override {
    if (throwOnNotify) throw std::runtime_error("notify failed");
    events.push_back("notify");
  }
  std::vector<std::string> events;
  bool throwOnBroadcast = false;
  bool throwOnNotify = false;
};

class CommandProcessorTest : public ::testing::Test {
 protected:
  // The same recorder goes into the state as notifier and, in Run, to the command as its channel.
  // Topics 7 and 8 have texts that differ from their ids, so a frame can name them either way.
  void SetUp() override {
    recorder = std::make_shared<Recorder>();
    state.SetNotifier(recorder);
    state.table.Connect(7, {Utf8ToWide("T7")}, Utf8ToWide("T7"));
    state.table.Connect(8, {Utf8ToWide("T8")}, Utf8ToWide("T8"));
  }
  std::vector<std::string> Run(const std::vector<std::string>& frames) {
    // Only the events are cleared. The table keeps its values and dirty topics from one Run to the
    // next within a test.
    recorder->events.clear();
    ProcessZmqCommand(state, *logger, *recorder, "id", frames);
    return recorder->events;
  }
  ServerState state;
  std::shared_ptr<spdlog::logger> logger = MakeTarvelloLogger();
  std::shared_ptr<Recorder> recorder;
};

// "BC" must broadcast every final value before Excel is told to refresh.
TEST_F(CommandProcessorTest, BulkCompleteBroadcastsBeforeTheSingleNotification) {
  // "7" finds its topic by id and "T8" by text, yet both broadcasts carry the text. The reply
  // gives the number of pairs.
  EXPECT_EQ(Run({"BC", "2", "7", "s:a", "T8", "s:b"}),
            (std::vector<std::string>{"broadcast T7|F|s:a", "broadcast T8|F|s:b", "notify", "reply id OK|2"}));
}

TEST_F(CommandProcessorTest, CompleteBroadcastsThenNotifiesThenReplies) {
  EXPECT_EQ(Run({"C", "7", "n:1"}), (std::vector<std::string>{"broadcast T7|F|n:1", "notify", "reply id OK|"}));
}

TEST_F(CommandProcessorTest, BulkUpdateNotifiesOnceForManyTopics) {
  // Topic 7 comes twice, and the reply counts the 3 pairs, not the 2 topics. Updates, unlike
  // completions, broadcast nothing.
  EXPECT_EQ(Run({"B", "3", "7", "1", "8", "2", "7", "3"}), (std::vector<std::string>{"notify", "reply id OK|3"}));
}

TEST_F(CommandProcessorTest, RefusalsChangeNothingAndNotifyNobody) {
  // {"D", "9"} names a topic that is not connected, and {"B", "2", "7", "1"} announces two pairs
  // but carries one.
  const std::vector<std::vector<std::string>> refused = {
      {}, {"U"}, {"U", "7"}, {"U", "nope", "1"}, {"D", "9"}, {"B", "2", "7", "1"}, {"B", "x", "7", "1"}, {"X"}};
  for (const auto& frames : refused) {
    const auto events = Run(frames);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("reply id ERROR|", 0), 0u) << events[0];
  }
  EXPECT_EQ(Run({}), (std::vector<std::string>{"reply id ERROR|No command specified"}));
  // Nothing is dirty, so the short "B" did not apply even its one whole pair for topic 7.
  EXPECT_EQ(state.table.Refresh([](const std::vector<DirtyTopic>&) { return true; }), 0u);
}

// Every command gets exactly one reply, also when something inside throws;
// a command that changed a topic before failing still tells Excel once, so
// the dirty topic is refreshed.
TEST_F(CommandProcessorTest, AnInternalFailureStillGetsExactlyOneReplyAndOneNotification) {
  const std::vector<std::string> failed = {"reply id ERROR|Internal error"};
  const std::vector<std::string> notifiedThenFailed = {"notify", "reply id ERROR|Internal error"};
  recorder->throwOnNotify = true;
  EXPECT_EQ(Run({"U", "7", "1"}), failed);
  recorder->throwOnNotify = false;
  recorder->throwOnBroadcast = true;
  EXPECT_EQ(Run({"C", "7", "x"}), notifiedThenFailed);
  EXPECT_EQ(Run({"BC", "2", "7", "a", "8", "b"}), notifiedThenFailed);
  // No notification comes first here, as this command changes no topic's value before its
  // broadcast fails.
  EXPECT_EQ(Run({"EVICTALL"}), failed);
  recorder->throwOnBroadcast = false;
  // The changes made before the failures stay.
  size_t dirty = state.table.Refresh([](const std::vector<DirtyTopic>&) { return true; });
  // Topics 7 and 8. Topic 7 was changed by three commands but counts once; topic 8 was changed
  // only by the "BC", so its value was stored although the broadcasting failed.
  EXPECT_EQ(dirty, 2u);
}

TEST_F(CommandProcessorTest, ShutdownOnlySetsTheFlag) {
  EXPECT_EQ(Run({"SHUTDOWN", "x"}), (std::vector<std::string>{"reply id OK|"}));
  EXPECT_TRUE(state.shuttingDown.load());
}

// A frame's line feeds and other control characters are written as escapes:
// one message stays one line of the log.
TEST_F(CommandProcessorTest, FramesInTheLogStayOnOneLine) {
  auto lines = std::make_shared<ombrel::testing::LineCounter>(spdlog::level::debug);
  logger = std::make_shared<spdlog::logger>("frames", lines);
  // A new spdlog logger starts at info level and would drop debug lines before they reach the
  // sink.
  logger->set_level(spdlog::level::debug);
  // The reply returns the command name with its raw control characters; only the log escapes them.
  EXPECT_EQ(Run({"C\r\nx\x01", "7", "s:a"}), (std::vector<std::string>{"reply id ERROR|Unknown command: C\r\nx\x01"}));
  EXPECT_EQ(lines->Count("cmd='C\\r\\nx\\x01'"), 1);
  for (const std::string& line : lines->Lines()) EXPECT_TRUE(ombrel::testing::IsOneLine(line)) << line;
}

}  // namespace
}  // namespace ombrel::rtd
