/*
 * Runs a small loopback HTTP server inside the test process. The constructor binds a port and
 * starts a thread in AcceptLoop, which hands each accepted connection to a thread of its own in
 * Serve. Serve reads one request, records it, picks an answer by path and ends in Forget, which
 * closes the socket. The request list, the set of open sockets and the connection threads are
 * shared between threads under m_mutex. The destructor depends on its order: raise the stop flag,
 * wake and join the accept thread, then shut down the remaining sockets and join their threads.
 */
#include "tests/addin/luau/http_test_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace ombrel::test {
namespace {

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
void CloseSocket(SocketHandle s) { closesocket(s); }
struct WinsockUser {
  WinsockUser() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockUser() { WSACleanup(); }
};
// The function-local static starts Winsock on the first call, however many servers are built, and
// cleans it up at process exit.
void UseWinsock() { static WinsockUser user; }
void ShutdownSocket(SocketHandle s) { shutdown(s, SD_BOTH); }
#else
using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;
void CloseSocket(SocketHandle s) { close(s); }
void UseWinsock() {}
void ShutdownSocket(SocketHandle s) { shutdown(s, SHUT_RDWR); }
#endif

SocketHandle ToSocket(std::intptr_t v) { return static_cast<SocketHandle>(v); }

// send may accept just part of the data, so the loop continues from the first unsent byte. False
// means the peer went away or the send failed.
bool SendAll(SocketHandle s, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const int n = static_cast<int>(send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0));
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Appends whatever has arrived, up to 8192 bytes. False covers an orderly close (0) as well as an
// error or an expired receive timeout (negative).
bool ReadMore(SocketHandle s, std::string& into) {
  char buffer[8192];
  const int n = static_cast<int>(recv(s, buffer, sizeof buffer, 0));
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

std::string Lower(std::string text) {
  // The detour through unsigned char matters: std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Response(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

// Compares exactly, which works because Serve stores the names in lower case; a mixed-case
// argument finds nothing. With duplicate headers the first one wins.
std::optional<std::string> HttpTestRequest::Header(const std::string& lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return std::nullopt;
}

HttpTestServer::HttpTestServer() {
  UseWinsock();
  const SocketHandle listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == kNoSocket) throw std::runtime_error("test server: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, so parallel test runs don't collide; getsockname
  // then writes the chosen port back into address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor doesn't run for a constructor that throws, so the socket has to be closed
    // here.
    CloseSocket(listener);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  m_listener = static_cast<std::intptr_t>(listener);
  m_port = ntohs(address.sin_port);
  // Started last, because AcceptLoop reads m_listener as soon as it runs.
  m_acceptThread = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  // Must be set before the wake-up connection, or AcceptLoop would serve that connection and block
  // in accept again.
  m_stopping = true;
  // A connection of our own wakes accept() (closing the socket does not
  // reliably do so everywhere).
  const SocketHandle wake = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (wake != kNoSocket) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address);
    CloseSocket(wake);
  }
  // Once this thread has ended, nothing adds to m_open or m_connections any more.
  if (m_acceptThread.joinable()) m_acceptThread.join();
  CloseSocket(ToSocket(m_listener));
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Connections still waiting for a request end now.
    for (std::intptr_t open : m_open) ShutdownSocket(ToSocket(open));
    // The threads are joined outside the lock because each one still needs m_mutex in Forget;
    // joining under it would deadlock.
    connections.swap(m_connections);
  }
  for (std::thread& t : connections) t.join();
}

std::string HttpTestServer::Url(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + pathAndQuery;
}

std::vector<HttpTestRequest> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

void HttpTestServer::AcceptLoop() {
  for (;;) {
    const SocketHandle connection = accept(ToSocket(m_listener), nullptr, nullptr);
    if (connection == kNoSocket) {
      if (m_stopping) return;
      continue;
    }
    if (m_stopping) {
      CloseSocket(connection);
      return;
    }
#ifdef _WIN32
    const DWORD timeout = 15000;
#else
    const timeval timeout{15, 0};
#endif
    // Windows takes this timeout in milliseconds, the others as a timeval; both give 15 seconds. A
    // silent client then makes ReadMore fail, and the thread ends.
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entered before the thread starts, so Forget finds the handle even if the connection ends at
    // once.
    m_open.insert(static_cast<std::intptr_t>(connection));
    m_connections.emplace_back([this, connection] { Serve(static_cast<std::intptr_t>(connection)); });
  }
}

void HttpTestServer::Forget(std::intptr_t handle) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_open.erase(handle);
  // Closing under the same lock as the erase means that a handle in m_open is still open when the
  // destructor shuts it down, and not a number the system has reused.
  CloseSocket(ToSocket(handle));
}

void HttpTestServer::Serve(std::intptr_t handle) {
  const SocketHandle s = ToSocket(handle);
  std::string data;
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(s, data)) {
      Forget(handle);
      return;
    }
  }
  HttpTestRequest request;
  const std::string head = data.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t firstSpace = requestLine.find(' ');
  const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  request.method = requestLine.substr(0, firstSpace);
  // For "GET /echo?a=1 HTTP/1.1" the spaces are at 3 and 13, so the target is the 9 characters
  // from position 4.
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // lineEnd is the end of the previous line. The head was cut before its blank line, so the last
  // header has no line break: it takes the rest and ends the loop.
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace_back(Lower(line.substr(0, colon)), value);
  }
  // The reads for the head may already have brought in part of the body.
  std::string body = data.substr(headEnd + 4);
  if (auto length = request.Header("content-length")) {
    const size_t expected = std::strtoul(length->c_str(), nullptr, 10);
    while (body.size() < expected && ReadMore(s, body)) {
    }
    // Drops bytes beyond the announced length; a body cut short by the client stays short.
    body.resize(std::min(body.size(), expected));
  }
  request.body = body;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before the answer goes out, so a test that has its answer also finds the request in
    // Requests().
    m_requests.push_back(request);
  }

  const std::string& target = request.target;
  const std::string path = target.substr(0, target.find('?'));
  std::string answer;
  if (path.rfind("/echo", 0) == 0) {
    answer = Response(200, "OK",
                      request.method + " " + target + "\n" + request.Header("content-type").value_or("-") + "\n" +
                          request.body);
  } else if (path == "/double") {
    // For "/double?x=21" the match is at 8, strtod reads from 10, and the body is "42". Without
    // "x=" the body is "0".
    const size_t x = target.find("x=");
    const double value = x == std::string::npos ? 0 : std::strtod(target.c_str() + x + 2, nullptr);
    std::string text = std::to_string(static_cast<long long>(value * 2));
    answer = Response(200, "OK", text);
  } else if (path == "/status/404") {
    answer = Response(404, "Not Found", "missing");
  } else if (path == "/empty") {
    answer = Response(200, "OK", "");
  } else if (path == "/zeros") {
    // The explicit length keeps the zero bytes; from a plain literal the string would end after
    // "a".
    answer = Response(200, "OK", std::string("a\0b\0c", 5));
  } else if (path == "/chunked") {
    answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n";
  } else if (path == "/chunked-broken") {
    // Chunk sizes are hexadecimal: 40 announces 64 bytes, and 3 follow.
    answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "6\r\nhello \r\n40\r\nwor";
  } else if (path == "/broken") {
    answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly part";
  } else {
    answer = Response(404, "Not Found", "no route");
  }
  SendAll(s, answer);
  ShutdownSocket(s);
  Forget(handle);
}

}  // namespace ombrel::test
