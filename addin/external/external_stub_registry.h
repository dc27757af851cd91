#pragma once
// Binds each exported external stub ("STUB_EXT_001") to the external function
// it serves and the name of the process that serves it (empty: the default).
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/wide_text.h"

namespace ombrel {

struct ExternalBinding {
  WString function;  // empty: the stub is unbound
  WString process;
};

class ExternalStubRegistry {
 public:
  static ExternalStubRegistry& Instance();

  // Binds the stub, replacing an earlier binding of it.
  void Register(const std::string& stubName, const WString& function, const WString& process = {});
  // A copy of the stub's binding; two empty texts when it has none.
  ExternalBinding Lookup(const std::string& stubName);

 private:
  ExternalStubRegistry() = default;

  std::mutex m_mutex;
  std::unordered_map<std::string, ExternalBinding> m_bindings;
};

}  // namespace ombrel
