#pragma once
// The declarations of every script function by name, shared by all states:
// read under a shared lock, written under an exclusive one. Entries are never
// removed, so a declaration's address stays valid.
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "addin/luau/function_config.h"

namespace ombrel {

class FunctionMap {
 public:
  // The declaration stored under exactly `name`, or null.
  const FunctionConfig* Find(const std::string& name) const;
  bool Contains(const std::string& name) const { return Find(name) != nullptr; }
  // Every name in ascending byte order.
  std::vector<std::string> Names() const;
  // Adds a declaration or replaces every field of the one of the same name.
  void Store(const FunctionConfig& config);
  // Calls `visit` for each declaration in name order, holding the map shared.
  void ForEach(const std::function<void(const FunctionConfig&)>& visit) const;

 private:
  std::map<std::string, FunctionConfig> m_functions;
  mutable std::shared_mutex m_lock;
};

}  // namespace ombrel
