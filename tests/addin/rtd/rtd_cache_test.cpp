// RTDCache: the store's rules, the broadcast rules, and the listener against
// a real XPUB socket.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "addin/rtd/call_topic.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/shell/xl_value.h"
#include "common/text_conversion.h"
#include "failing_allocation.h"
#include "spdlog/spdlog.h"
#include "tests/test_support/log_line_counter.h"
#include "zmq.hpp"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

const WString kTopic = OMBREL_W("abcd1234:f#0000000000000001");

CacheEntry Entry(CachedValue value, bool complete) { return CacheEntry{std::move(value), complete}; }

// What a call of the add-in does before its result can come: its placeholder
// claims the topic.
void Claim(RTDCache& cache, const WString& topic) {
  cache.GetOrPlace(topic, WString(OMBREL_W("#N/A")), OMBREL_W("f|") + topic);
}
void Claim(RTDCache& cache, const char* topic) { Claim(cache, Utf8ToWide(topic)); }

TEST(RTDCacheStore, CompleteEntriesWinOverPlaceholders) {
  RTDCache cache;
  EXPECT_FALSE(cache.Get(kTopic).has_value());
  EXPECT_TRUE(cache.Set(kTopic, Entry(WString(OMBREL_W("pending")), false)));
  EXPECT_TRUE(cache.Set(kTopic, Entry(42.0, true)));
  // A placeholder (the external call's pending mark) never overwrites a final value.
  EXPECT_FALSE(cache.Set(kTopic, Entry(WString(OMBREL_W("pending")), false)));
  auto entry = cache.Get(kTopic);
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->complete);
  EXPECT_EQ(entry->value, CachedValue(42.0));
  // A later final value replaces an earlier one.
  EXPECT_TRUE(cache.Set(kTopic, Entry(true, true)));
  EXPECT_EQ(cache.Get(kTopic)->value, CachedValue(true));
  cache.Remove(kTopic);
  EXPECT_FALSE(cache.Get(kTopic).has_value());
}

TEST(RTDCacheStore, BroadcastsFollowTheirFlags) {
  RTDCache cache;
  const std::string t = WideToUtf8(kTopic);
  // "E" before any entry: the next store of the topic is refused once.
  cache.ProcessBroadcast(t, "E", "");
  EXPECT_FALSE(cache.Set(kTopic, Entry(1.0, true)));
  EXPECT_FALSE(cache.Get(kTopic).has_value());
  EXPECT_TRUE(cache.Set(kTopic, Entry(1.0, false)));
  // "E" removes an incomplete entry, keeps a complete one.
  cache.ProcessBroadcast(t, "E", "");
  EXPECT_FALSE(cache.Get(kTopic).has_value());
  // A value broadcast other than "F" stores a non-final value; "F" a final one.
  Claim(cache, kTopic);
  cache.ProcessBroadcast(t, "U", "i:5");
  EXPECT_EQ(cache.Get(kTopic)->complete, false);
  EXPECT_EQ(cache.Get(kTopic)->value, CachedValue(5.0));
  cache.ProcessBroadcast(t, "F", "s:done");
  EXPECT_EQ(cache.Get(kTopic)->value, CachedValue(WString(OMBREL_W("done"))));
  EXPECT_TRUE(cache.Get(kTopic)->complete);
  cache.ProcessBroadcast(t, "E", "");
  cache.ProcessBroadcast(t, "F", "s:later");  // a complete entry keeps its value
  EXPECT_EQ(cache.Get(kTopic)->value, CachedValue(WString(OMBREL_W("done"))));
  // "CLEAR" empties the store but keeps the evicted set.
  const WString other = OMBREL_W("abcd1234:g#0000000000000002");
  cache.ProcessBroadcast(WideToUtf8(other), "E", "");
  cache.ProcessBroadcast("*", "CLEAR", "");
  EXPECT_FALSE(cache.Get(kTopic).has_value());
  EXPECT_FALSE(cache.Set(other, Entry(1.0, true)));
  EXPECT_TRUE(cache.Set(other, Entry(1.0, true)));
}

// A broadcast's topic and value are logged with their line feeds and other
// control characters as escapes: each message stays one line of the log.
TEST(RTDCacheStore, BroadcastsInTheLogStayOnOneLine) {
  auto lines = std::make_shared<testing::LineCounter>(spdlog::level::trace);
  const std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>("capture", lines);
  capture->set_level(spdlog::level::trace);
  spdlog::set_default_logger(capture);
  {
    RTDCache cache;
    Claim(cache, "abcd1234:f#1\n");
    cache.ProcessBroadcast("abcd1234:f#1\n", "F", "s:two\nlines\r\x01");
    EXPECT_EQ(cache.Get(OMBREL_W("abcd1234:f#1\n"))->value, CachedValue(WString(OMBREL_W("two\nlines\r\x01"))));
  }
  spdlog::set_default_logger(previous);
  EXPECT_GE(lines->Count("s:two\\nlines\\r\\x01"), 1);
  EXPECT_GE(lines->Count("two\\nlines\\r\\x01"), 3);  // as broadcast, as read, and as cached
  EXPECT_GE(lines->Count("abcd1234:f#1\\n"), 2);
  for (const std::string& line : lines->Lines()) EXPECT_TRUE(testing::IsOneLine(line)) << line;
}

std::vector<WString> g_told;  // what the completion observer below was told

void TellCompleted(const std::vector<const WString*>& topics) {
  for (const WString* topic : topics) g_told.push_back(*topic);
}

TEST(RTDCacheStore, TheObserverHearsOfEachFinalValueStoredOrDropped) {
  RTDCache cache;
  g_told.clear();
  cache.ObserveCompletions(&TellCompleted);
  Claim(cache, "x");
  cache.ProcessBroadcast("x", "U", "i:1");  // not final
  cache.ProcessBroadcast("x", "F", "i:2");
  cache.ProcessBroadcast("x", "F", "i:3");  // x is complete already: ignored
  cache.ProcessBroadcast("y", "F", "i:4");  // no call waits for y: dropped
  Claim(cache, "y");
  cache.ProcessBroadcast("y", "F", "i:5");
  Claim(cache, "z");
  cache.ProcessBroadcast("z", "E", "");     // z's cell went away
  cache.ProcessBroadcast("z", "F", "i:6");
  EXPECT_EQ(g_told, (std::vector<WString>{OMBREL_W("x"), OMBREL_W("y"), OMBREL_W("y"), OMBREL_W("z")}));
}

TEST(RTDCacheStore, GetOrPlacePlacesOnlyWhereNothingIs) {
  RTDCache cache;
  const CachedValue waiting{WString(OMBREL_W("#N/A"))};
  const WString key = OMBREL_W("f|i:1");
  cache.ProcessBroadcast(WideToUtf8(kTopic), "E", "");  // a mark from before: a new call is not refused
  EXPECT_FALSE(cache.GetOrPlace(kTopic, waiting, key).has_value());
  EXPECT_TRUE(cache.Set(kTopic, Entry(7.0, true))) << "the call's result was refused";
  const auto found = cache.GetOrPlace(kTopic, waiting, key);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->complete);
  EXPECT_EQ(found->value, CachedValue(7.0));
  EXPECT_EQ(found->key, OMBREL_W("f|i:1"));
}

TEST(RTDCacheStore, ValuesForTopicsNoCallWaitsForAreDroppedAndCounted) {
  RTDCache cache;
  Claim(cache, "claimed");
  ASSERT_TRUE(cache.Set(OMBREL_W("done"), Entry(1.0, true)));
  const size_t entries = cache.EntryCount();
  // A peer's flood of completions for topics never asked for, with one
  // claimed topic among them.
  const std::string value = "s:" + std::string(598, 'x');
  constexpr int kFlood = 100000;
  for (int i = 0; i < kFlood; ++i) {
    cache.ProcessBroadcast("abcd1234:flood#" + std::to_string(i), i % 2 == 0 ? "F" : "U", value);
    if (i == kFlood / 2) cache.ProcessBroadcast("claimed", "F", "i:42");
  }
  EXPECT_EQ(cache.EntryCount(), entries);
  EXPECT_EQ(cache.BroadcastsDropped(), static_cast<std::uint64_t>(kFlood));
  EXPECT_EQ(cache.Get(OMBREL_W("claimed"))->value, CachedValue(42.0));
  EXPECT_TRUE(cache.Get(OMBREL_W("claimed"))->complete);
  EXPECT_EQ(cache.Get(OMBREL_W("done"))->value, CachedValue(1.0));

  // A value is not even read before its topic is known to wait: a grid of a
  // million cells costs a handful of allocations.
  std::string grid = "m:1000,1000\n";
  for (int i = 0; i < 1000000; ++i) grid += "i:1\n";
  {
    test::FailingAllocations failing(8);
    cache.ProcessBroadcast("abcd1234:grid#0000000000000001", "F", grid);
    EXPECT_FALSE(failing.Refused()) << "the unclaimed grid was read";
  }
  EXPECT_EQ(cache.EntryCount(), entries);
  EXPECT_EQ(cache.BroadcastsDropped(), static_cast<std::uint64_t>(kFlood) + 1);
}

// F(A) and F(B) have one topic. A's result that comes after A's placeholder
// went (a clear, or its cell going away) is nobody's: B, which then takes the
// topic, waits for its own.
TEST(RTDCacheStore, AResultWhosePlaceholderWentIsNotAnotherCallsValue) {
  const XLValue a(WString(OMBREL_W("fsc4ehy1xqugi"))), b(WString(OMBREL_W("vxcenj4ql0sgl")));
  TopicKey keyA(OMBREL_W("F")), keyB(OMBREL_W("F"));
  AppendArgKey(keyA, a.Oper());
  AppendArgKey(keyB, b.Oper());
  ASSERT_EQ(BuildTopic(keyA), BuildTopic(keyB)) << "the texts no longer collide";
  const CachedValue waiting{WString(OMBREL_W("#N/A"))};
  for (const char* end : {"CLEAR", "E"}) {
    SCOPED_TRACE(end);
    RTDCache cache;
    const std::optional<CallTopic> callA = FindCallTopic(cache, keyA, &waiting);
    ASSERT_TRUE(callA.has_value());
    ASSERT_FALSE(callA->entry.has_value()) << "A's placeholder goes in";
    const std::string topic = WideToUtf8(callA->topic);
    cache.ProcessBroadcast(std::string(end) == "E" ? topic : "*", end, "");
    cache.ProcessBroadcast(topic, "F", "s:of A");
    EXPECT_EQ(cache.EntryCount(), 0u);

    const std::optional<CallTopic> callB = FindCallTopic(cache, keyB, &waiting);
    ASSERT_TRUE(callB.has_value());
    EXPECT_EQ(callB->topic, callA->topic);
    EXPECT_FALSE(callB->entry.has_value()) << "B was answered with A's value";
    cache.ProcessBroadcast(topic, "F", "s:of B");
    EXPECT_EQ(cache.Get(callB->topic)->value, CachedValue(WString(OMBREL_W("of B"))));
    EXPECT_EQ(cache.Get(callB->topic)->key, keyB.key);
  }
}

TEST(RTDCacheStore, MarksOfEvictionAreBounded) {
  // A cell that went away before its value marks its topic, so that the late
  // completion is refused; marks that no completion takes do not pile up.
  RTDCache cache;
  const auto evict = [&cache](int i) { cache.ProcessBroadcast("abcd1234:gone#" + std::to_string(i), "E", ""); };
  const auto topic = [](int i) { return Utf8ToWide("abcd1234:gone#" + std::to_string(i)); };
  constexpr int kMany = 200000;
  for (int i = 0; i < kMany; ++i) evict(i);
  EXPECT_TRUE(cache.Set(topic(0), Entry(1.0, true))) << "the oldest mark was kept";
  EXPECT_FALSE(cache.Set(topic(kMany - 1), Entry(1.0, true))) << "a recent mark was lost";
  EXPECT_FALSE(cache.Set(topic(kMany - 20000), Entry(1.0, true))) << "a recent mark was lost";
}

// The server's XPUB side, on a port of its own.
class Publisher {
 public:
  Publisher() : m_context(1), m_xpub(m_context, zmq::socket_type::xpub) {
    m_xpub.set(zmq::sockopt::linger, 0);
    m_xpub.set(zmq::sockopt::rcvtimeo, 20000);
    m_xpub.bind("tcp://127.0.0.1:*");
    m_endpoint = m_xpub.get(zmq::sockopt::last_endpoint);
  }
  const std::string& Endpoint() const { return m_endpoint; }

  // Waits for a subscriber's subscription message.
  bool WaitForSubscriber() {
    zmq::message_t m;
    while (m_xpub.recv(m)) {
      if (m.size() >= 1 && static_cast<const char*>(m.data())[0] == 1) return true;
    }
    return false;
  }

  void Send(const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
      m_xpub.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  }

 private:
  zmq::context_t m_context;
  zmq::socket_t m_xpub;
  std::string m_endpoint;
};

// Polls the cache until the topic holds a complete value.
std::optional<CacheEntry> WaitForComplete(RTDCache& cache, const std::string& topic,
                                          std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto e = cache.Get(Utf8ToWide(topic)); e && e->complete) return e;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Starts the cache's listener on the publisher and waits for its subscription.
void Listen(RTDCache& cache, Publisher& publisher) {
  cache.SetXllPath(OMBREL_W("C:\\addins\\test.xll"));
  cache.Initialize(publisher.Endpoint());
  ASSERT_TRUE(cache.Listening());
  ASSERT_TRUE(publisher.WaitForSubscriber());
}

TEST(RTDCacheListener, BadBroadcastsNeverEndTheListener) {
  Publisher publisher;
  RTDCache cache;
  ASSERT_NO_FATAL_FAILURE(Listen(cache, publisher));
  for (const char* topic : {"t-int", "t-range", "t-negative", "t-huge", "t-two", "t-four", "t-last", "t-again"}) {
    Claim(cache, topic);
  }

  publisher.Send({"t-int", "F", "i:abc"});
  publisher.Send({"t-range", "F", "i:3000000000"});
  publisher.Send({"t-negative", "F", "m:-1,2\ni:1"});
  publisher.Send({"t-huge", "F", "m:20000,20000\ni:1"});
  publisher.Send({"t-two", "F"});
  publisher.Send({"t-four", "F", "i:1", "extra"});
  publisher.Send({"", "SHUTDOWN", "RTD server shutting down"});
  publisher.Send({"t-last", "F", "i:42"});

  const auto last = WaitForComplete(cache, "t-last");
  ASSERT_TRUE(last.has_value()) << "the listener stopped applying broadcasts";
  EXPECT_EQ(last->value, CachedValue(42.0));
  for (const char* topic : {"t-int", "t-range", "t-negative", "t-huge"}) {
    const auto e = cache.Get(Utf8ToWide(topic));
    ASSERT_TRUE(e.has_value()) << topic;
    EXPECT_EQ(e->value, CachedValue(WString(OMBREL_W("#VALUE!")))) << topic;
  }
  EXPECT_FALSE(cache.Get(OMBREL_W("t-two"))->complete);
  EXPECT_FALSE(cache.Get(OMBREL_W("t-four"))->complete);
  EXPECT_EQ(cache.BroadcastsReceived(), 8u);

  cache.Shutdown();
  EXPECT_FALSE(cache.Listening());
  cache.Shutdown();  // a second one does nothing
  // The store still works, and the cache can listen again (a later open).
  EXPECT_TRUE(cache.Set(OMBREL_W("after"), Entry(1.0, true)));
  cache.Initialize(publisher.Endpoint());
  // The publisher may see the new subscription as the old one's (it passes
  // each prefix on once): send until the value arrives.
  bool arrived = false;
  for (int i = 0; i < 400 && !arrived; ++i) {
    publisher.Send({"t-again", "F", "b:1"});
    arrived = WaitForComplete(cache, "t-again", 50ms).has_value();
  }
  EXPECT_TRUE(arrived);
  cache.Shutdown();
}

// Waits until the listener has applied `count` broadcasts.
bool WaitForReceived(RTDCache& cache, std::uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (cache.BroadcastsReceived() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(RTDCacheListener, ABurstOfBroadcastsIsAppliedInItsOrder) {
  Publisher publisher;
  RTDCache cache;
  ASSERT_NO_FATAL_FAILURE(Listen(cache, publisher));
  // Sent at once, so the listener finds many queued: values, evictions, a
  // clear and values that no call waits for must take effect in the order sent.
  for (const char* topic : {"a", "b", "c", "d", "e", "t-last"}) Claim(cache, topic);
  const std::vector<std::vector<std::string>> burst = {
      {"c", "E", ""},     {"c", "F", "i:3"}, {"d", "U", "i:4"}, {"d", "F", "i:5"},      {"d", "E", ""},
      {"e", "U", "i:6"},  {"e", "E", ""},    {"x", "F", "i:7"}, {"t-last", "F", "i:9"},
  };
  for (const auto& message : burst) publisher.Send(message);

  ASSERT_TRUE(WaitForComplete(cache, "t-last").has_value());
  EXPECT_EQ(cache.BroadcastsReceived(), burst.size()) << "counted once applied";
  EXPECT_FALSE(cache.Get(OMBREL_W("c")).has_value()) << "the eviction came before c's value";
  ASSERT_TRUE(cache.Get(OMBREL_W("d")).has_value()) << "the eviction came after d's final value";
  EXPECT_TRUE(cache.Get(OMBREL_W("d"))->complete);
  EXPECT_EQ(cache.Get(OMBREL_W("d"))->value, CachedValue(5.0));
  EXPECT_FALSE(cache.Get(OMBREL_W("e")).has_value()) << "the eviction came after e's value";
  EXPECT_FALSE(cache.Get(OMBREL_W("x")).has_value()) << "no call waits for x";
  EXPECT_EQ(cache.BroadcastsDropped(), 2u) << "c's value and x's";

  // The clear ends a's and b's waits between their values.
  const std::vector<std::vector<std::string>> cleared = {{"a", "F", "i:1"}, {"*", "CLEAR", ""}, {"b", "F", "i:2"}};
  for (const auto& message : cleared) publisher.Send(message);
  ASSERT_TRUE(WaitForReceived(cache, burst.size() + cleared.size()));
  EXPECT_EQ(cache.BroadcastsDropped(), 3u) << "b's value came after the clear, a's before it";
  EXPECT_EQ(cache.EntryCount(), 0u);
  cache.Shutdown();
}

TEST(RTDCacheListener, StartsBeforeTheServerAndNeedsAPath) {
  RTDCache cache;
  cache.Initialize("tcp://127.0.0.1:1");  // no path yet: nothing starts
  EXPECT_FALSE(cache.Listening());
  cache.Shutdown();
  cache.SetXllPath(OMBREL_W("C:\\addins\\test.xll"));
  cache.Initialize("tcp://127.0.0.1:1");  // nobody there: ZeroMQ connects later
  EXPECT_TRUE(cache.Listening());
  cache.Shutdown();
  cache.Initialize("not an endpoint");
  EXPECT_FALSE(cache.Listening());
}

}  // namespace
}  // namespace ombrel
