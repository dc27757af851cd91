#include "addin/external/external_request.h"

#include "addin/external/rpc_argument.h"
#include "common/text_conversion.h"

namespace ombrel {

std::optional<std::vector<std::string>> BuildExternalRequest(const WString& function, const WString& topic,
                                                            std::span<const XLOPER12* const> args) {
  std::vector<std::string> frames;
  frames.reserve(1 + args.size());
  std::string& header = frames.emplace_back();
  header.reserve(12 + function.size() + topic.size());
  header += "CALL|";
  AppendWideAsUtf8(header, function);
  header += '|';
  AppendWideAsUtf8(header, topic);
  header += '|';
  header += std::to_string(args.size());
  for (const XLOPER12* arg : args) {
    std::optional<std::string> text = EncodeRpcArgument(arg);
    if (!text) return std::nullopt;
    frames.push_back(std::move(*text));
  }
  return frames;
}

}  // namespace ombrel
