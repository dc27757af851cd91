#pragma once
// The system calls that deploying the RTD server makes, as one set that a
// test can replace; by default the platform's own.
#include <filesystem>
#include <functional>
#include <optional>

#include "common/platform.h"
#include "common/wide_text.h"

namespace ombrel {

struct DeploymentSystem {
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&, unsigned long&)> moveReplacing =
      platform::MoveFileReplacing;
  std::function<long(WStringView key, WStringView name, WStringView value)> writeUserString =
      platform::WriteUserRegistryString;
  std::function<std::optional<WString>(WStringView key, WStringView name)> readUserString =
      platform::ReadUserRegistryString;
  std::function<bool(WStringView progId)> progIdResolves = platform::ProgIdResolves;
};

}  // namespace ombrel
