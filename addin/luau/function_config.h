#pragma once
// The declaration of one script function as the engine keeps it. All texts UTF-8.
#include <string>
#include <vector>

namespace ombrel {

struct FunctionParameter {
  std::string name;
  std::string type = "Q";
  std::string description;
};

struct FunctionConfig {
  std::string name;
  std::string description;
  std::string category = "Luau Functions";
  std::string help_topic;
  // "async" selects the asynchronous stubs; any other text counts as synchronous.
  std::string execution_type = "sync";
  std::vector<FunctionParameter> parameters;
};

}  // namespace ombrel
