/*
 * Splits a message into function, topic and arguments, with two levels of failure. Without a
 * usable header and topic there is no request at all, only a reason in `whyNot`. Once the topic is
 * known, later trouble is noted in `fault` and the request is still returned, so callers must
 * check both.
 */
#include "test_support/worker/request.h"

#include <string_view>

namespace ombrel::worker {

std::optional<Request> ParseRequest(const std::vector<std::string>& frames, std::string* whyNot) {
  auto refuse = [&](const char* reason) -> std::optional<Request> {
    if (whyNot) *whyNot = reason;
    return std::nullopt;
  };
  if (frames.size() < 2) return refuse("fewer than two frames (identity and header)");
  constexpr std::string_view kCall = "CALL|";
  const std::string_view header = frames[1];
  if (header.substr(0, kCall.size()) != kCall) return refuse("the header does not begin with CALL|");
  const std::string_view fields = header.substr(kCall.size());
  // The function name ends at the first separator, the count begins after the
  // last; the topic, opaque, is what lies between.
  const size_t first = fields.find('|');
  // For "CALL|Add|a|b|2" the function is "Add", the topic "a|b" and the count "2".
  const size_t last = fields.rfind('|');
  if (first == std::string_view::npos || first == last) return refuse("the header lacks a field");

  Request request;
  request.function = std::string(fields.substr(0, first));
  request.topic = std::string(fields.substr(first + 1, last - first - 1));
  if (request.topic.empty()) return refuse("the topic is empty");
  const std::string_view count = fields.substr(last + 1);
  request.arguments.assign(frames.begin() + 2, frames.end());

  // At most nine digits, so n stays below 1000000000 and cannot overflow.
  bool numeric = !count.empty() && count.size() <= 9;
  size_t n = 0;
  for (char c : count) {
    if (c < '0' || c > '9') numeric = false;
    if (numeric) n = n * 10 + static_cast<size_t>(c - '0');
  }
  // The first fault that applies is kept, and the count is compared only when it was readable.
  if (!numeric) {
    request.fault = "the argument count is not a number";
  } else if (n != request.arguments.size()) {
    request.fault = "the argument count differs from the frames";
  } else if (request.function.empty()) {
    request.fault = "the function name is empty";
  }
  return request;
}

}  // namespace ombrel::worker
