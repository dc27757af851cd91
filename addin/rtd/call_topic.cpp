#include "addin/rtd/call_topic.h"

#include "addin/rtd/rtd_cache.h"
#include "addin/shell/default_log.h"
#include "common/text_conversion.h"

namespace ombrel {

std::optional<CallTopic> FindCallTopic(RTDCache& cache, const TopicKey& key, const CachedValue* waiting) {
  for (unsigned probe = 0; probe < kTopicProbes; ++probe) {
    CallTopic call{BuildTopic(key, probe), std::nullopt};
    call.entry = waiting != nullptr ? cache.GetOrPlace(call.topic, *waiting, key.key) : cache.Get(call.topic);
    if (!call.entry || call.entry->BelongsTo(key.key)) return call;
    DefaultLog(spdlog::level::info, "[RTD] Topic '{}' stands for another call of {}: trying the next one",
               WideToUtf8(call.topic), WideToUtf8(key.functionName));
  }
  DefaultLog(spdlog::level::err, "[RTD] Every topic of a call of {} stands for another call",
             WideToUtf8(key.functionName));
  return std::nullopt;
}

}  // namespace ombrel
