/*
 * A name-to-declaration map behind a reader-writer lock, which each method takes for itself.
 * Callers therefore hold no lock between two calls.
 */
#include "addin/luau/function_map.h"

#include <mutex>

namespace ombrel {

const FunctionConfig* FunctionMap::Find(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  const auto it = m_functions.find(name);
  return it == m_functions.end() ? nullptr : &it->second;
}

std::vector<std::string> FunctionMap::Names() const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  // The names are copied, so the caller can walk the list after the lock is released.
  std::vector<std::string> names;
  names.reserve(m_functions.size());
  for (const auto& [name, config] : m_functions) names.push_back(name);
  return names;
}

void FunctionMap::Store(const FunctionConfig& config) {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  // Assignment keeps the entry's address, which Find hands out.
  m_functions[config.name] = config;
}

void FunctionMap::ForEach(const std::function<void(const FunctionConfig&)>& visit) const {
  // The lock is held while `visit` runs, so `visit` must not call Store, which would wait for this
  // same lock.
  std::shared_lock<std::shared_mutex> lock(m_lock);
  for (const auto& [name, config] : m_functions) visit(config);
}

}  // namespace ombrel
