#pragma once
// The functions the test worker serves. Each takes the call's decoded
// arguments and gives a value, possibly after a delay (the result is then
// delivered later while other calls go on).
#include <chrono>
#include <string>
#include <vector>

#include "test_support/worker/value_text.h"

namespace ombrel::worker {

struct FunctionInfo {
  std::string name;
  std::string description;
  std::vector<std::string> parameters;
};

struct Outcome {
  Value value;
  std::chrono::milliseconds delay{0};
};

// ext.Add, ext.Concat, ext.Echo, ext.Slow, ext.Fail, ext.WorkerName, ext.Exit, ext.Row.
const std::vector<FunctionInfo>& WorkerFunctions();

// An unknown name gives #NAME?; arguments a function does not accept give
// #VALUE!.
Outcome CallWorkerFunction(const std::string& name, const std::vector<Value>& arguments,
                           const std::string& workerName);

}  // namespace ombrel::worker
