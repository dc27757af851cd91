/*
 * Sends a fixed table of command frames to a server and compares four effects for each case: the
 * reply, the number of notifications, the broadcasts and the refreshed cells. The driver plays the
 * host's side by connecting, refreshing and counting notifications, while the client speaks the
 * wire protocol. Both runners first synchronise the subscription, then take a notification
 * baseline, send, count, and only then issue a barrier, because the barrier is itself a completion
 * that notifies and marks a cell. The second runner starts with only the barrier topic connected
 * and sends completions ahead of their connections.
 */
#include "tests/rtd_server/shared/protocol_conformance.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/text_conversion.h"

namespace ombrel::rtd::testing {
namespace {

using Frames = std::vector<std::string>;

// Both limits are connected as real topic ids, so a clamped id has somewhere to land:
// "99999999999" must update the kMax topic and "-99999999999" the kMin topic.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
const std::string kUnicodeTopic = "\xC3\x9Cn\xC3\xAF";  // "Üni" with a diaeresis on the i

WString W(const std::string& utf8) { return Utf8ToWide(utf8); }
// Going through TopicValue selects the text alternative, so an expected Text("3.5") never equals
// the number 3.5. The table relies on this to tell "U", which parses numbers, from "C", which
// keeps text.
TopicValue Text(const std::string& utf8) { return W(utf8); }

// One command and everything it may cause. `broadcasts` and `refresh` are compared whole and in
// order, without the barrier's own entries, so an empty list asserts that nothing happened.
struct ProtocolCase {
  const char* name;
  Frames frames;
  std::string status;
  std::string message;
  std::vector<Broadcast> broadcasts;
  // True demands exactly one notification for the whole command, even when a bulk command changes
  // several topics; false demands none.
  bool notifies;
  std::vector<RefreshedCell> refresh;
};

const Placeholder kNone{};

// Order matters here: "SHUTDOWN" must stay last, and completions kept for unconnected strings such
// as "nope" or "later" are not reset between cases, since the standard topics do not include them.
std::vector<ProtocolCase> Cases() {
  using namespace std::string_literals;
  // Literals with an embedded NUL need the s suffix, because conversion from a plain char pointer
  // would stop at the NUL. The split before "e" ends the hex escape, which would otherwise take
  // the letter as another digit. For column order, the pairs 7=a, 42=1, 7=b refresh as 7=b, then
  // 42=1: a repeated topic keeps its first place and takes its last value.
  return {
      {"PING", {"PING"}, "OK", "PONG", {}, false, {}},
      {"PING with an extra frame", {"PING", "x"}, "OK", "PONG", {}, false, {}},
      {"U alone", {"U"}, "ERROR", "Missing parameter", {}, false, {}},
      {"U without value", {"U", "42"}, "ERROR", "Missing parameter", {}, false, {}},
      {"C without value", {"C", "42"}, "ERROR", "Missing parameter", {}, false, {}},
      {"D alone", {"D"}, "ERROR", "Missing parameter", {}, false, {}},
      {"U number", {"U", "42", "3.5"}, "OK", "", {}, true, {{42, 3.5}}},
      {"U signed exponent, id with leading space", {"U", " 42", "-2.5e3"}, "OK", "", {}, true, {{42, -2500.0}}},
      {"U number with trailing text is text", {"U", "42", "3.5x"}, "OK", "", {}, true, {{42, Text("3.5x")}}},
      {"U empty value is empty text", {"U", "42", ""}, "OK", "", {}, true, {{42, Text("")}}},
      {"U nan is text", {"U", "42", "nan"}, "OK", "", {}, true, {{42, Text("nan")}}},
      {"U infinity is text", {"U", "42", "inf"}, "OK", "", {}, true, {{42, Text("inf")}}},
      {"U overflowing number is text", {"U", "42", "1e999"}, "OK", "", {}, true, {{42, Text("1e999")}}},
      {"U text keeps embedded NUL", {"U", "42", "Gr\xC3\xBC\xC3\x9F" "e\0x"s}, "OK", "", {}, true,
       {{42, Text("Gr\xC3\xBC\xC3\x9F" "e\0x"s)}}},
      {"U ill-formed UTF-8", {"U", "42", "\xC3\x28"}, "OK", "", {}, true,
       {{42, WString{static_cast<WChar>(0xFFFD), static_cast<WChar>('(')}}}},
      {"U by topic string", {"U", "T42", "1"}, "OK", "", {}, true, {{42, 1.0}}},
      {"U by UTF-8 topic string", {"U", kUnicodeTopic, "2"}, "OK", "", {}, true, {{5, 2.0}}},
      {"U id with trailing space is a string", {"U", "42 ", "1"}, "ERROR", "Topic not found: 42 ", {}, false, {}},
      {"U unknown topic string", {"U", "nope", "1"}, "ERROR", "Topic not found: nope", {}, false, {}},
      {"U unknown TopicID", {"U", "43", "1"}, "ERROR", "Topic not found", {}, false, {}},
      {"U id clamped to the maximum", {"U", "99999999999", "1"}, "OK", "", {}, true, {{kMax, 1.0}}},
      {"U id clamped to the minimum", {"U", "-99999999999", "1"}, "OK", "", {}, true, {{kMin, 1.0}}},
      {"U by a second string is not indexed", {"U", "T8second", "1"}, "ERROR", "Topic not found: T8second", {}, false, {}},
      {"C stores text and broadcasts F", {"C", "42", "3.5"}, "OK", "", {{"T42", "F", "3.5"}}, true,
       {{42, Text("3.5")}}},
      {"C names the topic by its first string", {"C", "8", "v"}, "OK", "", {{"T8second", "F", "v"}}, true,
       {{8, Text("v")}}},
      {"C broadcasts a UTF-8 topic", {"C", kUnicodeTopic, "s:x"}, "OK", "", {{kUnicodeTopic, "F", "s:x"}}, true,
       {{5, Text("s:x")}}},
      {"C unknown TopicID", {"C", "43", "x"}, "ERROR", "Topic not found", {}, false, {}},
      {"D by topic string with the add-in's extra frame", {"D", "T42", ""}, "OK", "", {}, true, {{42, kNone}}},
      {"D by TopicID", {"D", "7"}, "OK", "", {}, true, {{7, kNone}}},
      {"D unconnected topic string is kept", {"D", "nope"}, "OK", "Pending", {}, false, {}},
      {"D unknown TopicID", {"D", "43"}, "ERROR", "Topic not found", {}, false, {}},
      {"C unconnected topic string is kept and broadcast", {"C", "later", "s:v"}, "OK", "Pending",
       {{"later", "F", "s:v"}}, false, {}},
      {"B two pairs", {"B", "2", "42", "1", "7", "abc"}, "OK", "2", {}, true, {{42, 1.0}, {7, Text("abc")}}},
      {"B same topic twice is one column", {"B", "2", "42", "1", "42", "2"}, "OK", "2", {}, true, {{42, 2.0}}},
      {"B columns in order of first change", {"B", "3", "7", "a", "42", "1", "7", "b"}, "OK", "3", {}, true,
       {{7, Text("b")}, {42, 1.0}}},
      {"B skips unknown topics", {"B", "3", "42", "1", "nope", "2", "43", "3"}, "OK", "1", {}, true, {{42, 1.0}}},
      {"B count 0", {"B", "0"}, "OK", "0", {}, false, {}},
      {"B without count", {"B"}, "ERROR", "Missing count parameter", {}, false, {}},
      {"B count not a number", {"B", "x"}, "ERROR", "Invalid count parameter", {}, false, {}},
      {"B too few frames", {"B", "2", "42", "1"}, "ERROR", "Invalid frame count for bulk update", {}, false, {}},
      {"B count -1 wraps", {"B", "-1", "42", "1"}, "ERROR", "Invalid frame count for bulk update", {}, false, {}},
      {"BC one pair", {"BC", "1", "7", "V"}, "OK", "1", {{"T7", "F", "V"}}, true, {{7, kNone}}},
      {"BC two pairs", {"BC", "2", "42", "a", "8", "b"}, "OK", "2", {{"T42", "F", "a"}, {"T8second", "F", "b"}}, true,
       {{42, kNone}, {8, kNone}}},
      {"BC no match", {"BC", "1", "43", "a"}, "OK", "0", {}, false, {}},
      {"BC counts a kept pair and broadcasts it", {"BC", "2", "42", "a", "later2", "b"}, "OK", "2",
       {{"T42", "F", "a"}, {"later2", "F", "b"}}, true, {{42, kNone}}},
      {"BC too few frames", {"BC", "2", "42", "a"}, "ERROR", "Invalid frame count for bulk complete", {}, false, {}},
      {"EVICTALL", {"EVICTALL"}, "OK", "", {{"*", "CLEAR", ""}}, false, {}},
      {"EVICTALL with an extra frame", {"EVICTALL", "x"}, "OK", "", {{"*", "CLEAR", ""}}, false, {}},
      {"lower-case command", {"u", "42", "1"}, "ERROR", "Unknown command: u", {}, false, {}},
      {"long command name", {"UPDATE", "42", "1"}, "ERROR", "Unknown command: UPDATE", {}, false, {}},
      {"empty command frame", {""}, "ERROR", "Unknown command: ", {}, false, {}},
      {"SHUTDOWN", {"SHUTDOWN"}, "OK", "", {}, false, {}},
  };
}

std::string Describe(const TopicValue& v) {
  if (std::holds_alternative<Placeholder>(v)) return "<placeholder>";
  // std::to_string prints six decimals, so two numbers that differ further down look the same in a
  // failure message although the comparison tells them apart.
  if (const double* d = std::get_if<double>(&v)) return "number " + std::to_string(*d);
  // The placeholder and number are ruled out above; std::get would throw if the variant held
  // anything but text here.
  return "text '" + WideToUtf8(std::get<WString>(v)) + "'";
}

std::string Describe(const std::vector<RefreshedCell>& cells) {
  std::string out;
  for (const auto& c : cells) out += "(" + std::to_string(c.topicId) + ", " + Describe(c.value) + ") ";
  return out;
}

std::string Describe(const std::vector<Broadcast>& list) {
  std::string out;
  for (const auto& b : list) out += "[" + b.topic + "|" + b.flags + "|" + b.value + "] ";
  return out;
}

// Each barrier is a "C" on a connected topic and so leaves its own dirty cell. This takes the
// driver's refresh and drops that cell, keeping the order of the others.
std::vector<RefreshedCell> RefreshWithoutBarrier(ServerDriver& driver) {
  std::vector<RefreshedCell> cells;
  for (auto& c : driver.Refresh()) {
    if (c.topicId != kBarrierTopicId) cells.push_back(std::move(c));
  }
  return cells;
}

}  // namespace

void ConnectStandardTopics(ServerDriver& driver) {
  driver.Connect(42, {W("T42")});
  driver.Connect(7, {W("T7")});
  // The first element is not a string, so the topic is broadcast under its second one. The table
  // expects "T8second" as the broadcast name, yet expects a "U" addressed to that string to fail;
  // only id 8 reaches the topic.
  driver.Connect(8, {std::nullopt, W("T8second")});
  driver.Connect(5, {W(kUnicodeTopic)});
  driver.Connect(kMax, {W("TMAX")});
  driver.Connect(kMin, {W("TMIN")});
  driver.Connect(kBarrierTopicId, {W(kBarrierTopic)});
}

// A failed ASSERT leaves this function at once and skips the remaining cases, while a failed
// EXPECT lets the table go on. The topics must be connected before the synchronisation, which
// needs the barrier topic.
void RunProtocolConformance(ServerDriver& driver, ProtocolClient& client) {
  ConnectStandardTopics(driver);
  ASSERT_TRUE(client.SyncSubscription()) << "the subscription never carried a broadcast";
  for (const ProtocolCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    ConnectStandardTopics(driver);  // values back to the placeholder
    (void)driver.Refresh();         // nothing dirty
    // Notifications() delivers pending ones before it counts, so those caused by reconnecting or
    // by the previous barrier fall into the baseline and not into this case.
    const int before = driver.Notifications();

    const Reply reply = client.Send(c.frames);
    ASSERT_TRUE(reply.received) << "no reply";
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.message, c.message);
    // Must be counted before the barrier below, whose own completion would add a notification.
    EXPECT_EQ(driver.Notifications() - before, c.notifies ? 1 : 0);

    // The barrier also proves absence: a broadcast the case should not have sent would arrive
    // ahead of it and appear in the list. It has to come back after "SHUTDOWN" as well.
    const auto broadcasts = client.Barrier();
    ASSERT_TRUE(broadcasts.has_value()) << "the barrier did not come back";
    EXPECT_EQ(*broadcasts, c.broadcasts) << Describe(*broadcasts);

    const auto refreshed = RefreshWithoutBarrier(driver);
    EXPECT_EQ(refreshed, c.refresh) << Describe(refreshed);
  }
}

// Expects a server on which none of the "early-" strings is connected or already completed;
// otherwise the replies would not be "Pending" and the counts would differ.
void RunCompletionsBeforeConnection(ServerDriver& driver, ProtocolClient& client) {
  driver.Connect(kBarrierTopicId, {W(kBarrierTopic)});
  ASSERT_TRUE(client.SyncSubscription()) << "the subscription never carried a broadcast";
  (void)driver.Refresh();

  // Every completion is taken before Excel connects its topic.
  const std::vector<std::pair<Frames, std::string>> early = {
      {{"D", "early-d", ""}, "Pending"},
      {{"C", "early-c", "s:done"}, "Pending"},
      {{"BC", "2", "early-bc1", "n:1", "early-bc2", "n:2"}, "2"},
      {{"C", "early-twice", "s:first"}, "Pending"},
      {{"D", "early-twice"}, "Pending"},  // keeps the value of the "C" before it
  };
  const int before = driver.Notifications();
  for (const auto& [frames, message] : early) {
    // For "BC" the second frame is the pair count, so its trace reads "BC 2" instead of naming a
    // topic.
    SCOPED_TRACE(frames.front() + " " + frames[1]);
    const Reply reply = client.Send(frames);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.status, "OK");
    EXPECT_EQ(reply.message, message);
  }
  EXPECT_EQ(driver.Notifications(), before);  // nothing connected changed
  const auto broadcasts = client.Barrier();
  ASSERT_TRUE(broadcasts.has_value());
  // Four entries for five commands: each "C" and each "BC" pair is broadcast at once under its
  // string, while the two "D" commands broadcast nothing.
  EXPECT_EQ(*broadcasts, (std::vector<Broadcast>{{"early-c", "F", "s:done"},
                                                 {"early-bc1", "F", "n:1"},
                                                 {"early-bc2", "F", "n:2"},
                                                 {"early-twice", "F", "s:first"}}))
      << Describe(*broadcasts);
  EXPECT_TRUE(RefreshWithoutBarrier(driver).empty());

  // Each connection applies its completion: the topic is dirty, Excel is
  // told, and a "C" value comes back at once.
  struct Connection {
    int32_t topicId;
    const char* topic;
    // Expected both as the return value of Connect and as the cell of the next refresh. It is the
    // placeholder for "D" and also for "BC", whose values went out only as broadcasts.
    TopicValue handedBack;
  };
  const std::vector<Connection> connections = {
      {201, "early-d", kNone},           {202, "early-c", Text("s:done")},
      {203, "early-bc1", kNone},         {204, "early-bc2", kNone},
      {205, "early-twice", Text("s:first")},
  };
  for (const Connection& c : connections) {
    SCOPED_TRACE(c.topic);
    const int notified = driver.Notifications();
    EXPECT_EQ(driver.Connect(c.topicId, {W(c.topic)}), c.handedBack);
    // For the placeholder rows the returned value looks like that of a plain connection, so this
    // count and the refresh below are what show that the completion was applied.
    EXPECT_EQ(driver.Notifications() - notified, 1);
    EXPECT_EQ(RefreshWithoutBarrier(driver), (std::vector<RefreshedCell>{{c.topicId, c.handedBack}}));
  }

  // A completion is applied once: connecting the same string again is a
  // plain connection.
  const int notified = driver.Notifications();
  // Id 206 shares its string with id 201, which already used up the completion, so there is no
  // notification and no dirty cell.
  EXPECT_EQ(driver.Connect(206, {W("early-d")}), TopicValue(kNone));
  EXPECT_EQ(driver.Notifications(), notified);
  EXPECT_TRUE(RefreshWithoutBarrier(driver).empty());

  // A connected topic completes as before, without "Pending".
  const Reply reply = client.Send({"D", "early-c", ""});
  EXPECT_EQ(reply.status, "OK");
  EXPECT_EQ(reply.message, "");
  // The "D" marks topic 202 dirty but leaves its text in place, so the refresh returns "s:done"
  // and not the placeholder.
  EXPECT_EQ(RefreshWithoutBarrier(driver), (std::vector<RefreshedCell>{{202, Text("s:done")}}));
}

}  // namespace ombrel::rtd::testing
