// HttpRequest for native builds: plain HTTP/1.1 over a socket, no TLS (an
// https URL fails with "Failed to open request"). Failures use the same texts
// as the Windows client.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "addin/luau/http_input.h"
#include "addin/luau/http_request.h"

namespace ombrel {
namespace {

// Both limits are exclusive: the longest host accepted has 255 bytes and the longest path 2047,
// which leaves out the query.
constexpr size_t kHostChars = 256;
constexpr size_t kPathChars = 2048;
// Applies to each socket call separately, not to the exchange as a whole.
constexpr int kSocketTimeoutSeconds = 30;

struct ParsedUrl {
  bool secure = false;
  std::string host;  // without brackets
  // The authority as written, without user info: brackets and an explicit port stay, as in
  // "[::1]:8080".
  std::string hostHeader;
  std::string port;
  std::string target;  // path and query
};

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 0x7f have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits the URL from left to right and refuses what it cannot place. An authority "u:p@host:8080"
// followed by "/a b?q=1#top" gives host "host", port "8080", Host header "host:8080" and target
// "/a%20b?q=1".
std::optional<ParsedUrl> ParseUrl(std::string_view url) {
  ParsedUrl parsed;
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::string scheme = Lower(url.substr(0, schemeEnd));
  if (scheme == "https") {
    parsed.secure = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  // A query or fragment may follow the host directly, so '/' is not the only end of the authority.
  const size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // The last '@' counts, so one inside the user info does not end it early. The user info is
  // dropped and never sent.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // Colons inside brackets belong to the address, so the port is looked for only after ']'.
  // "[::1]:8080" gives host "::1" and port "8080"; other text after the bracket is refused.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host.size() >= kHostChars) return std::nullopt;
  // Covers both "host" and "host:", which take the default port of the scheme.
  if (port.empty()) {
    port = parsed.secure ? "443" : "80";
  } else {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole text and lie in 1 to 65535: "80x", "0" and "65536" are
    // refused.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
  }
  parsed.host = std::string(host);
  parsed.port = std::string(port);
  parsed.hostHeader = std::string(authority);

  // Path and query go to the server; the fragment does not.
  if (const size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // Searched after the fragment is cut off, so a '?' inside the fragment starts no query.
  const size_t queryStart = tail.find('?');
  const std::string_view path = tail.substr(0, queryStart);
  if (path.size() >= kPathChars) return std::nullopt;
  // The request line needs a target even when the URL has no path: a bare "?a=1" becomes "/?a=1".
  parsed.target = path.empty() ? "/" : std::string(path);
  if (queryStart != std::string_view::npos) parsed.target += tail.substr(queryStart);
  std::string escaped;
  for (char c : parsed.target) {
    // A raw space would end the target early in the request line. Other characters pass through
    // unchanged.
    if (c == ' ') {
      escaped += "%20";
    } else {
      escaped += c;
    }
  }
  parsed.target = std::move(escaped);
  return parsed;
}

// Owns one descriptor and closes it on every way out of HttpRequest. It may hold -1, the failure
// value of Connect; copying is deleted so that nothing is closed twice.
class Socket {
 public:
  explicit Socket(int fd) : m_fd(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Owns the list that getaddrinfo allocates through out(), so each return from Connect frees it. It
// stays null when the lookup fails.
class AddressList {
 public:
  AddressList() = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (m_list != nullptr) ::freeaddrinfo(m_list);
  }
  addrinfo** out() { return &m_list; }
  const addrinfo* get() const { return m_list; }

 private:
  addrinfo* m_list = nullptr;
};

// Tries the resolved addresses in order and returns the first descriptor that connects, which the
// caller must close, or -1 when the lookup or every attempt fails.
int Connect(const ParsedUrl& url) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddressList addresses;
  if (::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, addresses.out()) != 0) return -1;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Set before connecting, because on Linux the send timeout also bounds connect.
    timeval timeout{kSocketTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

// One send may accept only part of the data, so the rest is offered again until nothing is left.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what the socket has; 0 at the end of the stream, -1 on failure.
ssize_t ReadSome(int fd, std::string& into) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A signal that interrupts the wait is no failure, so the read is repeated. A timeout comes
    // back as -1.
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) into.append(buffer, static_cast<size_t>(n));
    return n;
  }
}

// Gives the first header of that name, trimmed of blanks. `name` must be lower case, since only
// the header's own name is lowered.
std::optional<std::string> HeaderValue(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the status line. The head passed in keeps its last
  // CRLF, so the loop stops once nothing follows a break.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    pos = end;
  }
  return std::nullopt;
}

enum class BodyResult { Ok, Failed };

// Decodes a chunked body from `data` (reading more from `fd` as needed).
BodyResult ReadChunked(int fd, std::string& data, std::string& body) {
  // `pos` marks the next undecoded byte; `data` only grows. For "4\r\nWiki\r\n0\r\n" the size line
  // ends at 1, the chunk is taken from 3 to 6, and the next size line starts at 9.
  size_t pos = 0;
  for (;;) {
    size_t lineEnd;
    while ((lineEnd = data.find("\r\n", pos)) == std::string::npos) {
      if (ReadSome(fd, data) <= 0) return BodyResult::Failed;
    }
    // The view is taken only after the reads above, since appending to `data` may move its buffer.
    const std::string_view sizeText = std::string_view(data).substr(pos, lineEnd - pos);
    size_t size = 0;
    // Sizes are hexadecimal, and parsing may stop before the line's end, so a chunk extension is
    // ignored: "1a;x=1" gives 26.
    const auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    if (ec != std::errc() || end == sizeText.data()) return BodyResult::Failed;
    pos = lineEnd + 2;
    if (size == 0) return BodyResult::Ok;  // trailers are not read
    while (data.size() < pos + size + 2) {
      if (ReadSome(fd, data) <= 0) return BodyResult::Failed;
    }
    body.append(data, pos, size);
    pos += size + 2;
  }
}

}  // namespace

bool HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                 const std::string& contentType, uint32_t& status, std::string& responseBody, std::string& error) {
  try {
    if (!IsSafeContentType(contentType)) {
      error = kErrorContentType;
      return false;
    }
    // Control characters are refused before parsing, so no line break from the URL can reach the
    // request text.
    const std::optional<ParsedUrl> parsed = IsSafeUrl(url) ? ParseUrl(url) : std::nullopt;
    if (!parsed) {
      error = kErrorParseUrl;
      return false;
    }
    // A blank or line break in the method would change the shape of the request line. https stops
    // here, before any connection is made.
    if (parsed->secure || method.empty() || method.find_first_of(" \r\n") != std::string::npos) {
      error = kErrorOpenRequest;
      return false;
    }

    // "Connection: close" asks the server to end the stream after its response, on which the
    // branch for bodies without a length depends.
    std::string request = method + " " + parsed->target + " HTTP/1.1\r\nHost: " + parsed->hostHeader +
                          "\r\nUser-Agent: ombrel/1.0\r\nAccept: */*\r\nConnection: close\r\n";
    const bool withBody = method == "POST" && !body.empty();
    if (withBody) {
      request += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    } else if (method == "POST") {
      // An explicit zero tells the server not to wait for a body.
      request += "Content-Length: 0\r\n";
    }
    request += "\r\n";
    if (withBody) request += body;

    // On a failed connect the descriptor is -1, and the check below ends before anything is sent.
    const Socket socket(Connect(*parsed));
    if (socket.get() < 0 || !SendAll(socket.get(), request)) {
      error = kErrorRequestFailed;
      return false;
    }

    // Head of the final response (interim 1xx responses are passed over).
    std::string data;
    uint32_t code = 0;
    size_t headEnd = 0;
    for (;;) {
      while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (ReadSome(socket.get(), data) <= 0) {
          error = kErrorRequestFailed;
          return false;
        }
      }
      // In "HTTP/1.1 200 OK" the three characters after the first space are the code, 200.
      const std::string_view statusLine = std::string_view(data).substr(0, data.find("\r\n"));
      const size_t space = statusLine.find(' ');
      if (statusLine.substr(0, 5) != "HTTP/" || space == std::string_view::npos) {
        error = kErrorRequestFailed;
        return false;
      }
      const std::string_view codeText = statusLine.substr(space + 1, 3);
      std::from_chars(codeText.data(), codeText.data() + codeText.size(), code);
      if (code >= 100 && code < 200) {
        // Removes only the interim head; bytes of the next response that have already arrived stay
        // and are searched first.
        data.erase(0, headEnd + 4);
        continue;
      }
      break;
    }
    // Keeps the CRLF of the last header line and drops the blank one. What remains in `data` after
    // the erase is the start of the body.
    const std::string head = data.substr(0, headEnd + 2);
    data.erase(0, headEnd + 4);

    std::string received;
    // These codes carry no body, even if a length is announced, so reading on could only wait in
    // vain.
    const bool noBody = code == 204 || code == 304;
    const std::optional<std::string> encoding = HeaderValue(head, "transfer-encoding");
    const std::optional<std::string> length = HeaderValue(head, "content-length");
    if (noBody) {
      // nothing to read
    } else if (encoding && Lower(*encoding).find("chunked") != std::string::npos) {
      // Chunked coding is tested before the length, so it wins when both headers are present.
      if (ReadChunked(socket.get(), data, received) != BodyResult::Ok) {
        error = kErrorReadResponse;
        return false;
      }
    } else if (length) {
      size_t expected = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), expected);
      if (ec != std::errc() || end != length->data() + length->size()) {
        error = kErrorReadResponse;
        return false;
      }
      while (data.size() < expected) {
        if (ReadSome(socket.get(), data) <= 0) {
          error = kErrorReadResponse;
          return false;
        }
      }
      // Bytes received beyond the announced length are left out.
      received.assign(data, 0, expected);
    } else {
      for (;;) {
        const ssize_t n = ReadSome(socket.get(), data);
        // With neither chunks nor a length, the end of the stream is the end of the body.
        if (n == 0) break;
        if (n < 0) {
          error = kErrorReadResponse;
          return false;
        }
      }
      received = std::move(data);
    }

    // The outputs are written only once the body is complete, so each failure above leaves them as
    // they were.
    status = code;
    responseBody += received;
    return true;
  } catch (const std::exception&) {
    error = kErrorRequestFailed;
    return false;
  }
}

}  // namespace ombrel
