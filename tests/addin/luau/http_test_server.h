#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the tests of the HTTP client and of
// the script functions that use it. One thread per connection, every answer
// closes its connection. Routes:
//   /echo...          200, body "<method> <target>\n<content-type or ->\n<body>"
//   /double?x=<n>     200, body the decimal text of 2n
//   /status/404       404, body "missing"
//   /empty            200, no body
//   /zeros            200, body "a\0b\0c"
//   /chunked          200, chunked body "hello world"
//   /broken           200 announcing 100 bytes, sends 9 and closes
//   /chunked-broken   200 chunked, closes inside the second chunk
//   anything else     404, body "no route"
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ombrel::test {

struct HttpTestRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;

  std::optional<std::string> Header(const std::string& lowerName) const;
};

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t Port() const { return m_port; }
  // "http://127.0.0.1:<port><pathAndQuery>"
  std::string Url(const std::string& pathAndQuery) const;
  std::vector<HttpTestRequest> Requests() const;

 private:
  void AcceptLoop();
  void Serve(std::intptr_t connection);
  void Forget(std::intptr_t connection);

  std::intptr_t m_listener = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::thread m_acceptThread;
  mutable std::mutex m_mutex;
  std::vector<std::thread> m_connections;
  std::set<std::intptr_t> m_open;  // connections not yet closed
  std::vector<HttpTestRequest> m_requests;
};

}  // namespace ombrel::test
