#pragma once
// The topic of one call. Topics are hashes of key texts, so two calls' keys
// can give one topic; the cache keeps the key text of the call that holds a
// topic, and a call whose first topic another call holds takes the next of
// its own (BuildTopic's probes).
#include <optional>

#include "addin/rtd/cached_value.h"
#include "addin/rtd/topic_key.h"

namespace ombrel {

class RTDCache;

struct CallTopic {
  WString topic;
  std::optional<CacheEntry> entry;  // the cache's entry of the topic, when there is one
};

// Topics one call may try before it gives up.
inline constexpr unsigned kTopicProbes = 16;

// The first of the call's topics that no other call holds in `cache`, with its
// entry; nothing when every probe is held by other calls. With `waiting`, a
// topic found without an entry takes the call's placeholder (that value, not
// complete, with the call's key text) in the same look at the cache, and the
// call's entry stays empty.
std::optional<CallTopic> FindCallTopic(RTDCache& cache, const TopicKey& key, const CachedValue* waiting = nullptr);

}  // namespace ombrel
