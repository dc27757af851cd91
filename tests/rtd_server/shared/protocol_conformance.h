#pragma once
// The command protocol's conformance table, run against any server that a
// driver can connect topics to and refresh: the native core and, under Wine,
// the real library through COM.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/wide_text.h"
#include "rtd_server/core/topic_value.h"
#include "tests/rtd_server/shared/protocol_client.h"

namespace ombrel::rtd::testing {

struct RefreshedCell {
  int32_t topicId;
  TopicValue value;
  bool operator==(const RefreshedCell&) const = default;
};

class ServerDriver {
 public:
  virtual ~ServerDriver() = default;
  // One element per array entry: a string, or nothing for a non-string.
  // Returns the value the connection handed back (the placeholder for none).
  virtual TopicValue Connect(int32_t topicId, const std::vector<std::optional<WString>>& elements) = 0;
  virtual std::vector<RefreshedCell> Refresh() = 0;
  // Notifications delivered so far (pending ones delivered first).
  virtual int Notifications() = 0;
};

// Connects the topics the table uses, including the barrier topic.
void ConnectStandardTopics(ServerDriver& driver);

// Runs every case of the table in order (the last one puts the server into
// shutting-down mode).
void RunProtocolConformance(ServerDriver& driver, ProtocolClient& client);

// Completions ("D", "C", "BC") that come before their topic connects: taken,
// and applied with one notification each when the topic connects.
void RunCompletionsBeforeConnection(ServerDriver& driver, ProtocolClient& client);

}  // namespace ombrel::rtd::testing
