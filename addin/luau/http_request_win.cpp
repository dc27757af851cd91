// HttpRequest over WinHTTP, synchronous, one session per call.
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "addin/luau/http_input.h"
#include "addin/luau/http_request.h"
#include "common/handle_guard.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

using InternetGuard = Guard<HINTERNET, &WinHttpCloseHandle>;

// Sizes in wide characters of the buffers that WinHttpCrackUrl fills; it fails when a part does
// not fit, which ends as a URL error.
constexpr DWORD kHostChars = 256;
constexpr DWORD kPathChars = 2048;
constexpr DWORD kExtraChars = 2048;

// Whether the response names a transfer coding (then no length is announced).
bool TransferEncoded(HINTERNET request) {
  DWORD size = 0;
  // Asks for the size only, so the call is meant to fail. ERROR_INSUFFICIENT_BUFFER means that the
  // header exists; an absent header gives a different error.
  WinHttpQueryHeaders(request, WINHTTP_QUERY_TRANSFER_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

}  // namespace

bool HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                 const std::string& contentType, uint32_t& status, std::string& responseBody, std::string& error) {
  try {
    if (!IsSafeContentType(contentType)) {
      error = kErrorContentType;
      return false;
    }
    if (url.empty() || !IsSafeUrl(url)) {
      error = kErrorParseUrl;
      return false;
    }
    const std::wstring wideUrl = Utf8ToWide(url);

    wchar_t host[kHostChars] = {};
    wchar_t path[kPathChars] = {};
    wchar_t extra[kExtraChars] = {};
    // The lengths go in as buffer capacities and come back as the lengths of the parts found.
    // dwStructSize must be set before the call.
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = kHostChars;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = kPathChars;
    parts.lpszExtraInfo = extra;
    parts.dwExtraInfoLength = kExtraChars;
    if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) {
      error = kErrorParseUrl;
      return false;
    }
    // The query goes to the server with the path; a fragment never does.
    std::wstring object(path, parts.dwUrlPathLength);
    std::wstring query(extra, parts.dwExtraInfoLength);
    // The extra part holds query and fragment together: "?q=1#top" is cut to "?q=1", and a lone
    // "#top" to nothing.
    if (const size_t hash = query.find(L'#'); hash != std::wstring::npos) query.resize(hash);
    object += query;

    // Session, connection and request are guarded in the order they are opened, so on any return
    // they close in reverse, each child handle before its parent.
    InternetGuard session(
        WinHttpOpen(L"ombrel/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
      error = kErrorInitialize;
      return false;
    }
    // This only prepares a handle; an unreachable server shows up at the send below, as a failed
    // request.
    InternetGuard connection(WinHttpConnect(session.get(), host, parts.nPort, 0));
    if (!connection) {
      error = kErrorConnect;
      return false;
    }
    const std::wstring verb = Utf8ToWide(method);
    // The scheme alone decides on TLS. The port comes from the URL, or is the scheme's default
    // when none is given.
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    InternetGuard request(WinHttpOpenRequest(connection.get(), verb.c_str(), object.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) {
      error = kErrorOpenRequest;
      return false;
    }

    BOOL sent = FALSE;
    if (method == "POST" && !body.empty()) {
      const std::wstring header = L"Content-Type: " + Utf8ToWide(contentType);
      // A header length of -1 lets WinHTTP measure the null-terminated text. The body size is
      // passed twice, as the data sent now and as the total, so nothing is left to be written
      // later.
      sent = WinHttpSendRequest(request.get(), header.c_str(), static_cast<DWORD>(-1),
                                const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                                static_cast<DWORD>(body.size()), 0);
    } else {
      sent = WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    }
    // The response may be asked for only after a successful send; the short circuit keeps that
    // order. The handles are synchronous, so the call blocks until the headers are in.
    if (!sent || !WinHttpReceiveResponse(request.get(), nullptr)) {
      error = kErrorRequestFailed;
      return false;
    }

    DWORD statusCode = 0;
    // With the number flag WinHTTP writes a DWORD instead of text, so the size passed in must be
    // that of a DWORD.
    DWORD statusSize = sizeof statusCode;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &statusCode, &statusSize, WINHTTP_NO_HEADER_INDEX);

    // A body that breaks off is no response: nothing of it is handed out.
    std::string received;
    std::string chunk;
    for (;;) {
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request.get(), &available)) {
        error = kErrorReadResponse;
        return false;
      }
      // Zero bytes available marks the end of the body, not a pause: the query waits until data
      // arrives.
      if (available == 0) break;
      chunk.assign(static_cast<size_t>(available) + 1, '\0');
      DWORD read = 0;
      if (!WinHttpReadData(request.get(), chunk.data(), available, &read)) {
        error = kErrorReadResponse;
        return false;
      }
      if (read == 0) break;
      // Only the bytes actually read are kept, since `chunk` is larger than that.
      received.append(chunk.data(), read);
    }

    // Some WinHTTP builds end a body cut short by the server without an error;
    // an announced length that was not reached is a failed read too.
    if (!TransferEncoded(request.get())) {
      DWORD announced = 0;
      DWORD announcedSize = sizeof announced;
      // Without a Content-Length header the query fails, the comparison is skipped and the body is
      // accepted as received. With 100 announced and 60 received, the read counts as failed.
      if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &announced, &announcedSize, WINHTTP_NO_HEADER_INDEX) &&
          received.size() < announced) {
        error = kErrorReadResponse;
        return false;
      }
    }

    // Reached only with a complete body, so a failed call changes neither output.
    status = statusCode;
    responseBody += received;
    return true;
  } catch (const std::exception&) {
    // Failures thrown as exceptions, such as running out of memory, end as an ordinary error text
    // for the caller.
    error = kErrorRequestFailed;
    return false;
  }
}

}  // namespace ombrel
