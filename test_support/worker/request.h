#pragma once
// An external call request as a worker reads it from the broker's backend:
// the caller's routing identity, the header "CALL|<function>|<topic>|<N>" and
// N value texts.
#include <optional>
#include <string>
#include <vector>

namespace ombrel::worker {

struct Request {
  std::string function;
  std::string topic;
  std::vector<std::string> arguments;
  // Set when the request names its topic but cannot be served as sent (an
  // argument count that is no number or differs from the frames); the call
  // is then answered with an error.
  std::string fault;
};

// Nothing, with the reason in `whyNot`, when the frames carry no topic to
// answer: fewer than two frames, a header that is not "CALL|f|t|n", or an
// empty topic.
std::optional<Request> ParseRequest(const std::vector<std::string>& frames, std::string* whyNot);

}  // namespace ombrel::worker
