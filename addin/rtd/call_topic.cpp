/*
 * Walks a call's candidate topics in probe order and settles on the first that is free or already
 * its own.
 */
#include "addin/rtd/call_topic.h"

#include "addin/rtd/rtd_cache.h"
#include "addin/shell/default_log.h"
#include "common/log_preview.h"
#include "common/text_conversion.h"

namespace ombrel {

std::optional<CallTopic> FindCallTopic(RTDCache& cache, const TopicKey& key, const CachedValue* waiting) {
  for (unsigned probe = 0; probe < kTopicProbes; ++probe) {
    CallTopic call{BuildTopic(key, probe), std::nullopt};
    call.entry = waiting != nullptr ? cache.GetOrPlace(call.topic, *waiting, key.key) : cache.Get(call.topic);
    // No entry means the topic was free (with `waiting`, the placeholder has just been placed). If
    // probe 0 holds another key and probe 1 nothing, probe 1 is returned.
    if (!call.entry || call.entry->BelongsTo(key.key)) return call;
    DefaultLog(spdlog::level::info, "[RTD] Topic '{}' stands for another call of {}: trying the next one",
               LogPreview(WideToUtf8(call.topic)), LogPreview(WideToUtf8(key.functionName)));
  }
  DefaultLog(spdlog::level::err, "[RTD] Every topic of a call of {} stands for another call",
             LogPreview(WideToUtf8(key.functionName)));
  return std::nullopt;
}

}  // namespace ombrel
