#pragma once
// One complete, blocking HTTP exchange for the scripts.
#include <cstdint>
#include <string>

namespace ombrel {

// Sends `method` to `url`; a POST with a non-empty body carries it with the
// header "Content-Type: <contentType>". True when a response arrived: `status`
// holds its code (404 and 500 are responses too) and its whole body was
// appended to `responseBody`. False with `error` set otherwise; then `status`
// and `responseBody` are left as they were.
bool HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                 const std::string& contentType, uint32_t& status, std::string& responseBody, std::string& error);

}  // namespace ombrel
