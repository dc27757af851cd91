// HttpRequest against a local server: WinHTTP under Wine, the socket client natively.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "addin/luau/http_request.h"
#include "tests/addin/luau/http_test_server.h"

namespace ombrel {
namespace {

using test::HttpTestServer;

// Sends requests through HttpRequest to a small local server and checks the return value and the
// three outputs together. The outputs start with marks, status 7777 and body "kept:", so a test
// can tell an output that was left alone from one that was written, and can see that a response is
// appended. Successful calls are also compared with what the server recorded; refused ones must
// leave that record empty or the marks unchanged.
struct Outcome {
  bool ok = false;
  uint32_t status = 7777;
  std::string body = "kept:";
  std::string error;
};

Outcome Request(const std::string& method, const std::string& url, const std::string& body = "",
                const std::string& contentType = "application/json") {
  Outcome o;
  o.ok = HttpRequest(method, url, body, contentType, o.status, o.body, o.error);
  return o;
}

class HttpRequestTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the list of recorded requests starts out
  // empty.
  HttpTestServer server;
};

TEST_F(HttpRequestTest, ResponsesOfEveryKindAreSuccesses) {
  struct Case {
    const char* path;
    uint32_t status;
    std::string body;
  };
  // The echo answer is the method and target, then the content type or "-" when there was none,
  // then the body. A 404 is still a success: the return value tells whether a response came, not
  // what it said.
  const std::vector<Case> cases = {
      {"/echo", 200, "GET /echo\n-\n"},
      {"/status/404", 404, "missing"},
      {"/empty", 200, ""},
      {"/zeros", 200, std::string("a\0b\0c", 5)},
      {"/chunked", 200, "hello world"},
  };
  for (const Case& c : cases) {
    const Outcome o = Request("GET", server.Url(c.path));
    EXPECT_TRUE(o.ok) << c.path << ": " << o.error;
    EXPECT_EQ(o.status, c.status) << c.path;
    // The body is appended to what the output held.
    EXPECT_EQ(o.body, "kept:" + c.body) << c.path;
    EXPECT_EQ(o.error, "") << c.path;
  }
}

TEST_F(HttpRequestTest, QueryReachesTheServerAndTheFragmentDoesNot) {
  const Outcome o = Request("GET", server.Url("/echo/path?a=1&b=two%20words#section"));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.body, "kept:GET /echo/path?a=1&b=two%20words\n-\n");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The query arrives as written, with %20 neither decoded nor encoded a second time.
  EXPECT_EQ(requests[0].target, "/echo/path?a=1&b=two%20words");
  EXPECT_EQ(requests[0].Header("user-agent").value_or(""), "ombrel/1.0");
}

TEST_F(HttpRequestTest, PostSendsBodyAndContentTypeOnlyWithABody) {
  const Outcome withBody = Request("POST", server.Url("/echo"), "x=1", "text/plain");
  ASSERT_TRUE(withBody.ok) << withBody.error;
  EXPECT_EQ(withBody.body, "kept:POST /echo\ntext/plain\nx=1");

  // Without a body the content type is dropped too, so the server reports "-".
  const Outcome empty = Request("POST", server.Url("/echo"), "", "text/plain");
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.body, "kept:POST /echo\n-\n");

  // A GET never carries the body or the content type.
  const Outcome get = Request("GET", server.Url("/echo"), "ignored", "text/plain");
  ASSERT_TRUE(get.ok) << get.error;
  EXPECT_EQ(get.body, "kept:GET /echo\n-\n");
}

TEST_F(HttpRequestTest, UnsafeInputIsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string url;
    std::string contentType;
    std::string error;
  };
  // The strings with a zero byte are given their length, 12 and 13, because a plain literal would
  // end at the zero and hide the part behind it.
  const std::vector<Case> cases = {
      {server.Url("/echo"), "text/plain\r\nX-Injected: 1", "Invalid content type"},
      {server.Url("/echo"), "text/plain\nX-Injected: 1", "Invalid content type"},
      {server.Url("/echo"), std::string("text/plain\0x", 12), "Invalid content type"},
      {server.Url("/echo HTTP/1.1\r\nX-Injected: 1\r\n"), "application/json", "Failed to parse URL"},
      {server.Url(std::string("/echo\0/hidden", 13)), "application/json", "Failed to parse URL"},
  };
  for (const Case& c : cases) {
    const Outcome o = Request("POST", c.url, "body", c.contentType);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.status, 7777u);
    EXPECT_EQ(o.body, "kept:");
  }
  // Shows that the refusals come before any connection is used, not from the server's answer.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpRequestTest, FailuresLeaveStatusAndBodyAlone) {
  // A port nobody listens on: take one from a server that is gone.
  std::string deadUrl;
  {
    // The server is destroyed at the end of this block, which leaves a URL whose port was valid a
    // moment ago.
    HttpTestServer gone;
    deadUrl = gone.Url("/echo");
  }
  struct Case {
    std::string url;
    std::string error;
  };
  // The first five rows fail while the URL is taken apart, among them a host of 300 characters and
  // a path of about 3000. The others fail while connecting or reading.
  const std::vector<Case> cases = {
      {"", "Failed to parse URL"},
      {"not a url", "Failed to parse URL"},
      {"ftp://127.0.0.1/file", "Failed to parse URL"},
      {"http://" + std::string(300, 'h') + "/", "Failed to parse URL"},
      {server.Url("/" + std::string(3000, 'p')), "Failed to parse URL"},
      {deadUrl, "HTTP request failed"},
      // The body breaks off after 9 of the 100 announced bytes.
      {server.Url("/broken"), "Failed to read response"},
#ifndef _WIN32
      // Wine's WinHTTP ends a cut chunked body silently; the socket client does not.
      {server.Url("/chunked-broken"), "Failed to read response"},
#endif
  };
  for (const Case& c : cases) {
    const Outcome o = Request("GET", c.url);
    EXPECT_FALSE(o.ok) << c.url.substr(0, 60);
    EXPECT_EQ(o.error, c.error) << c.url.substr(0, 60);
    EXPECT_EQ(o.status, 7777u) << c.url.substr(0, 60);
    // Holds for the broken responses as well: bytes that arrived before the break are not handed
    // to the caller.
    EXPECT_EQ(o.body, "kept:") << c.url.substr(0, 60);
  }
}

TEST_F(HttpRequestTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The numbers do not repeat across threads, since i stays below 1000: thread 3, request 5
        // asks for 3005 and must get 6010. An answer delivered to the wrong thread is therefore
        // noticed.
        const int x = t * 1000 + i;
        uint32_t status = 0;
        std::string body;
        std::string error;
        if (!HttpRequest("GET", server.Url("/double?x=" + std::to_string(x)), "", "application/json", status, body,
                         error) ||
            status != 200 || body != std::to_string(2 * x)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads with 20 requests each make 160, so none was lost or sent twice.
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace ombrel
